/*
 * Checks the escape codes that ca_console builds and the circular stepping of Cycliclist. The list
 * tests move iterators past both ends, walk and filter a three-element list, then repeat the edge
 * cases with one element and with none. On an empty list the iterators hold null, and stepping
 * them must keep null.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/console/console.h"
#include "utils/console/cycliclist.hpp"

TEST(Console, ColourTexts) {
    EXPECT_EQ(ca_console(kConsoleColor_Green, kConsoleColor_Black, false).color(), "\033[40;32m");
    EXPECT_EQ(ca_console(kConsoleColor_Red, kConsoleColor_Black, true).color(), "\033[1m\033[40;31m");
    ca_console c;
    c.setColor(kConsoleColor_Yellow, kConsoleColor_Blue, false);
    EXPECT_EQ(c.color(), "\033[44;33m");
    EXPECT_EQ(c.reset(), "\033[0m");
    testing::internal::CaptureStdout();
    c.clear();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[2J");
}

TEST(Cycliclist, WrapsBothWays) {
    Cycliclist<std::string> list;
    for (const char* s : {"a", "b", "c"}) list.push_back(s);
    EXPECT_EQ(list.size(), 3);
    EXPECT_EQ(list.begin()->value, "a");
    EXPECT_EQ(list.end()->value, "c");
    EXPECT_EQ((list.begin() + 4)->value, "b");
    EXPECT_EQ((list.begin() - 1)->value, "c");
    // Steps are taken modulo the size: from index 0, -7 lands on index 2 of 3, which is c.
    EXPECT_EQ((list.begin() + -7)->value, "c");
    EXPECT_EQ((list.end() - -1)->value, "a");
    EXPECT_EQ(list[-2], "b");
    EXPECT_EQ(list[3], "a");
    EXPECT_EQ(list[7], "b");
    auto it = list.end();
    EXPECT_EQ(it++->value, "a");  // returns itself, already moved
    EXPECT_EQ(it--->value, "c");

    // Full walk: begin up to end with !=, then end itself.
    std::string walk;
    auto w = list.begin();
    for (; w != list.end(); w++) walk += w->value;
    // end() is the last element, not a position behind it, so the loop stops before adding c.
    walk += w->value;
    EXPECT_EQ(walk, "abc");

    auto hits = list.filter([](Cycliclist<std::string>::iterator i) { return i->value != "b"; });
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0]->value, "a");
    EXPECT_EQ(hits[1]->value, "c");
}

TEST(Cycliclist, SingleAndEmptyLists) {
    Cycliclist<std::string> list;
    bool called = false;
    // The lambda assigns and returns true, so a single call would show both in the flag and in the
    // result.
    EXPECT_TRUE(list.filter([&](auto) { return called = true; }).empty());
    EXPECT_FALSE(called);
    EXPECT_TRUE(list.isEmpty());
    auto none = list.begin();
    none++;
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_EQ((none + 3).get(), nullptr);
    list.clear();
    EXPECT_EQ(list.size(), 0);

    std::string value = "only";
    list.push_back(value);
    value = "changed";  // the list keeps its own copy
    EXPECT_EQ(list.begin(), list.end());
    EXPECT_EQ((list.begin() + 5)->value, "only");
    EXPECT_EQ((list.begin() - 3)->value, "only");
    list.clear();
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.begin().get(), nullptr);
    // A cleared list must accept new elements and count from index 0 again.
    list.push_back("again");
    EXPECT_EQ(list[0], "again");
}
