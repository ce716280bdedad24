#include "Platform/XPC/XPCIOThread.h"

#include <exception>
#include <pthread.h>

namespace harrowmet::detail {

XPCIOThread::XPCIOThread() : work_(boost::asio::make_work_guard(context_)) {
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "xpc-io");
        // Handlers catch their own errors; this loop keeps going whatever one of them lets through.
        for (;;) {
            try {
                context_.run();
                return;
            } catch (...) {
            }
        }
    });
    thread_.detach();
}

XPCIOThread& XPCIOThread::shared() {
    static XPCIOThread* const instance = new XPCIOThread();  // deliberately never destroyed
    return *instance;
}

}  // namespace harrowmet::detail
