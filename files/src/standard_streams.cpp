#include "files/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quor::imageio {

void open_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free number: the closed one, since those
        // below it are open by now. Without /dev/null, a descriptor of the
        // root folder that can neither be read nor written holds the place.
        int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened < 0) opened = ::open("/", O_PATH | O_DIRECTORY);
        if (opened < 0) return;  // no descriptor left to give: nothing more can be done
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace quor::imageio
