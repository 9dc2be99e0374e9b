// Placeholder until the readers and writers land.
#include "imageio/image_io.h"
