// The fixture of the message-loop tests: each test starts on the message
// thread with an empty queue, and leaves nothing queued for the next.
#pragma once

#include "choc/gui/choc_MessageLoop.h"

#include <gtest/gtest.h>

struct MessageLoopTest : public ::testing::Test
{
    void SetUp() override
    {
        choc::messageloop::initialise();
        choc::messageloop::clearPendingMessages();
    }

    void TearDown() override
    {
        choc::messageloop::dispatchPendingMessages();
        choc::messageloop::clearPendingMessages();
    }
};
