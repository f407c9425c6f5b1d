// Small helpers for tests that wait for another process or thread to get somewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace telvina::test {

// Polls condition every 10 ms until it holds (true) or limit has passed (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// How often needle stands in text, counting non-overlapping occurrences.
std::size_t countOf(const std::string& text, const std::string& needle);

} // namespace telvina::test
