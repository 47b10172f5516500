// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_watch_table_test.cpp - the device table of a watch: every device found by its address
// among thousands, the gone ones forgotten and the rest still found, and a full table that
// turns new senders away, counts them, and takes them again once room is made.
#include "probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

static struct in_addr address(uint32_t n)
{
    struct in_addr a;
    a.s_addr = htonl(0x0a000000u + n);  // 10.0.0.0 and on
    return a;
}

TEST(WatchTable, EveryDeviceFoundAndTheGoneForgotten)
{
    struct watch_table t = {};
    const uint32_t n = 5000;
    for (uint32_t i = 0; i < n; i++) {
        struct watch_device *d = NULL;
        ASSERT_EQ(watch_table_add(&t, address(i * 7), &d), 0);
        ASSERT_EQ(d->addr.s_addr, address(i * 7).s_addr);
        d->gone = i % 2;
    }
    for (uint32_t i = 0; i < n; i++) {
        struct watch_device *d = watch_table_find(&t, address(i * 7));
        ASSERT_NE(d, nullptr) << i;
        ASSERT_EQ(d->addr.s_addr, address(i * 7).s_addr);
        ASSERT_EQ(watch_table_find(&t, address(i * 7 + 1)), nullptr) << "an address never added found";
    }
    watch_table_forget_gone(&t);
    ASSERT_EQ(t.count, n / 2);
    for (uint32_t i = 0; i < n; i++) {
        struct watch_device *d = watch_table_find(&t, address(i * 7));
        if (i % 2)
            EXPECT_EQ(d, nullptr) << "a gone device still found: " << i;
        else
            EXPECT_TRUE(d != nullptr && d->addr.s_addr == address(i * 7).s_addr) << "a present device lost: " << i;
    }
    watch_table_free(&t);
}

TEST(WatchTable, FullTableTurnsNewSendersAwayUntilRoomIsMade)
{
    struct watch_table t = {};
    struct watch_device *d = NULL;
    for (uint32_t i = 0; i < MAX_WATCHED; i++)
        ASSERT_EQ(watch_table_add(&t, address(i), &d), 0);
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(watch_table_add(&t, address(MAX_WATCHED + i), &d), 1);
    EXPECT_EQ(t.refused, 10u);
    EXPECT_EQ(t.count, (size_t)MAX_WATCHED);
    EXPECT_EQ(watch_table_find(&t, address(MAX_WATCHED)), nullptr);
    watch_table_find(&t, address(3))->gone = 1;
    watch_table_forget_gone(&t);
    EXPECT_EQ(t.refused, 0u) << "the count of one search carried to the next";
    EXPECT_EQ(watch_table_add(&t, address(MAX_WATCHED), &d), 0) << "no room after a device was forgotten";
    EXPECT_NE(watch_table_find(&t, address(MAX_WATCHED)), nullptr);
    watch_table_free(&t);
}
