#pragma once

// How much memory this process can still have, and the words for a picture
// that needs more. Pictures are refused before they are allocated, so that
// a picture too large for the machine ends in a clear sentence at once
// instead of a bare std::bad_alloc, or the kernel's out-of-memory killer
// after minutes of swapping.

#include <cstdint>
#include <exception>
#include <opencv2/core.hpp>
#include <string>

#include "imageio/image_io.h"

namespace quor::imageio {

// What the process can still allocate: the room left under its address-space
// limit (RLIMIT_AS less what is mapped now) and the machine's available
// memory (MemAvailable plus free swap), whichever is smaller. A part that
// cannot be read counts as unlimited.
std::uint64_t available_memory_bytes();

// "a 30000 x 30000 picture needs about 14.4 GB of memory; 2.9 GB are
// available: ...". A `needed` of 0 means unknown.
std::string memory_refusal(cv::Size picture, std::uint64_t needed, std::uint64_t available);

// Throws an ImageIoError of kind memory whose reason is
// memory_refusal(picture, needed, available):
// the one form of every refusal for memory, whether a picture was found too
// large before the work or an allocation failed during it.
[[noreturn]] void refuse_memory(const std::string& path, cv::Size picture, std::uint64_t needed,
                                std::uint64_t available = available_memory_bytes());

// Refuses as refuse_memory does when `needed` bytes are more than
// available_memory_bytes(). A picture that fits passes.
void require_memory(const std::string& path, cv::Size picture, std::uint64_t needed);

// std::bad_alloc, std::length_error (a string or vector asked to grow beyond
// what it can ever hold), or OpenCV's out-of-memory error.
bool is_out_of_memory(const std::exception& error);

// A failure for want of memory, either way: a refusal (an ImageIoError of
// kind memory) or an allocation that failed (is_out_of_memory).
bool for_want_of_memory(const std::exception& error);

// The words for any failure, without the file's name: an ImageIoError's
// reason; for an allocation that failed, the memory refusal for `picture`
// needing `needed` bytes (either may be unknown); anything else in a sentence
// around its own text.
std::string failure_reason(const std::exception& error, cv::Size picture = {}, std::uint64_t needed = 0);

}  // namespace quor::imageio
