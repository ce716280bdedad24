#pragma once

// Internal to the transport: the one thread that does every socket read and write of the process.
// Include it before any other Boost.Asio header.

#if defined(__SANITIZE_THREAD__) && !defined(BOOST_ASIO_DISABLE_FENCED_BLOCK)
// ThreadSanitizer cannot follow standalone fences (GCC refuses them under -Werror). Asio hands every
// completion over through its scheduler's mutex, which TSan does follow, so the fences add nothing there.
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace harrowmet::detail {

/// Sockets never block the callers' executors: the I/O that a connection's executor does not do itself
/// runs here, non-blocking (accepting, reading for an executor that cannot wait for a socket, sending
/// what did not fit at once, closing), and what arrives is posted to the executor of the connection it
/// belongs to. One slow peer only fills its own buffers.
/// It lives as long as the process (never destroyed), so a socket or a pending operation can never
/// outlive the context it belongs to, whatever order the owners go in.
class XPCIOThread {
public:
    static XPCIOThread& shared();
    boost::asio::io_context& context() { return context_; }

private:
    XPCIOThread();

    boost::asio::io_context context_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

/// The shared I/O thread's context, on which the transport's asynchronous socket operations run.
inline boost::asio::io_context& ioContext() { return XPCIOThread::shared().context(); }

}  // namespace harrowmet::detail
