// Named threads: Linux keeps 15 bytes of a thread name, so the first 15 bytes are set.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/result.hpp"

// Sets the calling thread's name to the first 15 bytes of name.
void set_current_thread_name(const std::string& name);

// Starts a thread that names itself and runs body; every exception is caught at its edge
// and logged as ERROR. The failure text is the system error when the thread cannot start.
Result<std::thread> spawn_named_thread(std::string name, std::function<void()> body);

// spawn_named_thread, detached.
Status spawn_detached_thread(std::string name, std::function<void()> body);
