/*
 * Starts threads that name themselves and log what their body throws. spawn_detached_thread builds
 * on spawn_named_thread, which returns a joinable thread: its owner must join or detach it before
 * it is destroyed, or the program terminates.
 */
#include "base/threads.hpp"

#include <exception>
#include <pthread.h>
#include <system_error>

#include "base/log.hpp"

void set_current_thread_name(const std::string& name) {
    // pthread_setname_np refuses a longer name outright, so without the cut no name would be set.
    std::string truncated = name.substr(0, 15);
    pthread_setname_np(pthread_self(), truncated.c_str());
}

Result<std::thread> spawn_named_thread(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() {
            set_current_thread_name(name);
            // An exception that left the thread's function would end the whole process.
            try {
                body();
            } catch (const std::exception& error) {
                log_message("ERROR", "thread " + name + " failed: " + error.what());
            } catch (...) {
                log_message("ERROR", "thread " + name + " failed");
            }
        });
    } catch (const std::system_error& error) {
        return fail(error.what());
    }
}

Status spawn_detached_thread(std::string name, std::function<void()> body) {
    auto thread = spawn_named_thread(std::move(name), std::move(body));
    if (!thread) return fail(thread.error());
    thread->detach();
    return {};
}
