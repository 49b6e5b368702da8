// In-process test environment: a fresh work directory under /tmp with the
// settings reset and pointing at it (locks, server/log, tmp), the default
// locks registered, and the process in admin mode with logging to the file.
// Removed when the test ends. Tests of library code derive their fixture
// from workdir_test instead of setting the globals up themselves.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

class workdir_test : public ::testing::Test {
protected:
    std::string dir;  // the work directory

    void SetUp() override;
    void TearDown() override;

    // The whole log file, its lines, and its lines without the prefix.
    std::string log_text() const;
    std::vector<std::string> log_lines() const;
    std::vector<std::string> log_messages() const;
};
