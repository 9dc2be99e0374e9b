// Raster pictures through OpenCV, and the checks that let every reader say
// precisely why a file cannot be read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <opencv2/imgcodecs.hpp>

#include "imageio/image_io.h"
#include "imageio/internal.h"

namespace quor::imageio::detail {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void require_readable_file(const std::string& path) {
    if (path.empty()) throw ImageIoError(path, "no file name given");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) throw ImageIoError(path, "the file does not exist");
        if (error == EACCES) throw ImageIoError(path, "the file cannot be reached: permission denied");
        throw ImageIoError(path, std::string("the file cannot be reached: ") + std::strerror(error));
    }
    if (S_ISDIR(info.st_mode)) throw ImageIoError(path, "this is a folder, not a picture file");
    // Devices and pipes could block or never end; a picture is a plain file.
    if (!S_ISREG(info.st_mode)) throw ImageIoError(path, "this is not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            throw ImageIoError(path, "the file cannot be read: permission denied");
        throw ImageIoError(path, std::string("the file cannot be read: ") + std::strerror(error));
    }
    ::close(fd);
}

void require_bgr8(const std::string& path, const cv::Mat& bgr) {
    if (bgr.empty()) throw ImageIoError(path, "there is no picture to save");
    if (bgr.type() != CV_8UC3) throw ImageIoError(path, "the picture to save is not an 8-bit 3-channel BGR picture");
}

cv::Mat read_raster(const std::string& path) {
    require_readable_file(path);
    cv::Mat bgr;
    try {
        // IMREAD_COLOR always gives 8-bit BGR: grey is expanded, alpha
        // dropped, deeper samples reduced.
        bgr = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
        throw ImageIoError(path, std::string("the picture cannot be decoded: ") + e.what());
    }
    // The file exists and is readable, so an empty result means its content
    // is not a picture format OpenCV can read (or is damaged).
    if (bgr.empty()) throw ImageIoError(path, "not a picture in a format that can be read, or a damaged one");
    return bgr;
}

std::vector<std::uint8_t> encode_tiff16(const std::string& path, const cv::Mat& bgr) {
    require_bgr8(path, bgr);
    // v / 255 then x 65535, each in single precision, truncated: exactly 257 v
    // for every v, but computed the stated way so the result is by
    // construction the one the format promises.
    cv::Mat wide(bgr.size(), CV_16UC3);
    for (int y = 0; y < bgr.rows; ++y) {
        const std::uint8_t* in = bgr.ptr<std::uint8_t>(y);
        std::uint16_t* out = wide.ptr<std::uint16_t>(y);
        for (int i = 0; i < bgr.cols * 3; ++i) {
            float s = static_cast<float>(in[i]) / 255.0f;
            s = s * 65535.0f;
            out[i] = static_cast<std::uint16_t>(s);
        }
    }
    std::vector<std::uint8_t> bytes;
    bool ok = false;
    try {
        ok = cv::imencode(".tif", wide, bytes);
    } catch (const cv::Exception& e) {
        throw ImageIoError(path, std::string("the TIFF encoder failed: ") + e.what());
    }
    if (!ok || bytes.empty()) throw ImageIoError(path, "the TIFF encoder could not encode the picture");
    return bytes;
}

std::vector<std::uint8_t> encode_raster8(const std::string& path, const cv::Mat& bgr) {
    require_bgr8(path, bgr);
    // The extension of the file name, not of some folder on the way.
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size())
        throw ImageIoError(path, "the file name has no extension to choose a picture format by");
    const std::string extension = lower_ascii(name.substr(dot));
    std::vector<std::uint8_t> bytes;
    bool ok = false;
    try {
        ok = cv::imencode(extension, bgr, bytes);
    } catch (const cv::Exception& e) {
        throw ImageIoError(path, "no picture writer for the extension \"" + extension + "\" (" + e.what() + ")");
    }
    if (!ok || bytes.empty())
        throw ImageIoError(path, "the writer for \"" + extension + "\" could not encode the picture");
    return bytes;
}

}  // namespace quor::imageio::detail
