#pragma once

// Checking that a reader refuses a file the right way: an ImageIoError for
// exactly that path, whose reason (not the path echoed in what()) says why.

#include <gtest/gtest.h>

#include <string>

#include "imageio/image_io.h"

namespace quor::test {

template <class Load>
::testing::AssertionResult refused(Load load, const std::string& path, const std::string& reason_part) {
    try {
        load(path);
    } catch (const imageio::ImageIoError& e) {
        if (e.path() != path) return ::testing::AssertionFailure() << "the error names " << e.path();
        if (e.reason().find(reason_part) == std::string::npos)
            return ::testing::AssertionFailure() << "reason lacks \"" << reason_part << "\": " << e.reason();
        return ::testing::AssertionSuccess() << e.reason();
    }
    return ::testing::AssertionFailure() << "read without complaint";
}

// The same for a reader named by its function, where it has overloads (a
// path, or a file opened once): the one taking a path.
template <class Result>
::testing::AssertionResult refused(Result (*load)(const std::string&), const std::string& path,
                                   const std::string& reason_part) {
    return refused<Result (*)(const std::string&)>(load, path, reason_part);
}

}  // namespace quor::test
