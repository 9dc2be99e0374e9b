#pragma once

// Writing a file so that its name holds either the old content or the whole
// new one, never a mix, and so that an interrupted write leaves nothing else
// behind: the file is written unnamed in the same folder, flushed, and only
// then named (or renamed over the old file). Links on the way are followed
// as save_image (imageio/image_io.h) describes, and a replaced file's
// protections are carried over. Every failure is an ImageIoError for the
// path, in words.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace quor::imageio {

// What a save does when a file of its name exists. `refuse` holds at the
// moment the new file takes its name, not only when the save starts: of two
// writers of one new name, one wins and the other gets an ImageIoError of kind exists.
enum class IfExists { replace, refuse };

// Writes bytes atomically, as above.
void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes,
                           IfExists if_exists = IfExists::replace);

// Refuses at once a write that cannot succeed whatever it holds: a folder
// that does not exist, a name that is a folder, links a save does not
// follow, and an immutable or append-only folder or file in the way.
void require_save_target(const std::string& path);

// For a signal handler that ends the process: removes the named temporary
// file of a save in progress, which exists only on file systems that cannot
// create unnamed files, and returns true. When the save runs on another
// thread than the handler, it sends `signal` to that thread instead and
// returns false; the handler should then return, to run again there, where
// the save cannot go on behind its back. Async-signal-safe.
bool discard_unfinished_save(int signal) noexcept;

namespace detail {

// Where an encoder puts the file it makes, so that a large file can go
// straight to its destination instead of being built whole in memory first.
// Written at a position that starts at 0 and advances with each write; a
// format that patches an earlier part (TIFF's directory offset) moves it
// back. Every failure is an ImageIoError for the file, in words.
class Output {
public:
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    virtual void seek(std::uint64_t position) = 0;
    virtual std::uint64_t position() const = 0;
    virtual std::uint64_t size() const = 0;

protected:
    ~Output() = default;
};

// An Output held in memory.
class MemoryOutput final : public Output {
public:
    void write(std::span<const std::uint8_t> bytes) override;
    void seek(std::uint64_t position) override { position_ = position; }
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return bytes_.size(); }
    // Room for `bytes` in all, made at once instead of by growing.
    void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

// write_file_atomically, with the content written by `produce` straight into
// the new, still unnamed file. Whatever `produce` throws ends the save as a
// failed write does: nothing is put in place and nothing is left behind.
void write_file_atomically(const std::string& path, IfExists if_exists,
                           const std::function<void(Output&)>& produce);

}  // namespace detail

}  // namespace quor::imageio
