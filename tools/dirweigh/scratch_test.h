// SPDX-License-Identifier: ISC
// The fixture of the unit tests that make files: a fresh temporary
// directory for each test, removed with all it holds.
#ifndef DIRWEIGH_SCRATCH_TEST_H
#define DIRWEIGH_SCRATCH_TEST_H

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/dirweigh_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string root;
};

#endif
