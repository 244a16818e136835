// A node's console driven as an operator drives it: each prompt is answered
// only once it has been shown on the node's standard output.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/node_harness.h"

class ConsoleOperator : public ::testing::Test {
protected:
    // Waits until `text` is shown after what was already read; true then.
    bool Shown(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end)
        {
            const std::string out = node_->Stdout();
            const size_t at = out.find(text, read_);
            if (at != std::string::npos)
            {
                read_ = at + text.size();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Answers the prompt once it is shown.
    void Answer(const std::string& prompt, const std::string& answer)
    {
        ASSERT_TRUE(Shown(prompt)) << prompt << "\n" << node_->Stdout().substr(read_);
        ASSERT_TRUE(node_->Write(answer + "\n"));
    }
    void Expect(const std::string& text) { EXPECT_TRUE(Shown(text)) << text << "\n" << node_->Stdout().substr(read_); }
    // Menu entry 0: the node says goodbye and ends with status 0.
    void ExitFromMenu(const std::string& menu)
    {
        Answer(menu, "0");
        Expect("Exiting, bye!\n");
        const auto status = node_->Wait(std::chrono::seconds(60));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
    }

    std::unique_ptr<zavtest::NodeProcess> node_;
    size_t read_ = 0;
};
