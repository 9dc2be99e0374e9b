#pragma once

namespace quor::imageio {

// Makes sure descriptors 0, 1 and 2 are open, as careful Unix programs do
// first thing. A program started with one of them closed (quor-batch 2>&-)
// would otherwise give that number to the next file it opens, and the
// reports written to stderr would land in the middle of a picture being
// saved. A closed one is opened on /dev/null the way it was meant to be
// unusable: standard input for writing only, the two outputs for reading
// only, so that what is written to a closed stderr is still lost, not
// stored. Where /dev/null cannot be opened (a bare chroot), a descriptor
// that can neither be read nor written holds the place. Call it before
// anything opens a file; it opens nothing when all three are open.
void open_standard_streams() noexcept;

}  // namespace quor::imageio
