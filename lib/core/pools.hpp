#pragma once
// The thread pool for work that blocks on the disk, so that no I/O thread
// ever waits on it. Upstream fetches need no pool: they hold no thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <type_traits>

namespace core {

// CPUs this process may run on (its affinity mask), at least 1.
std::size_t UsableCpus();

// Short blocking work: reading and writing cache files, the journal.
boost::asio::thread_pool& DiskPool();

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> runOffloaded(F fn) {
  co_return fn();
}
}  // namespace detail

// Runs `fn` on `pool` and resumes the caller with its result (or exception)
// on the caller's own executor.
//
// Not a coroutine itself: GCC 12 destroys a coroutine parameter twice when a
// lambda's init-capture moves it, which freed whatever `fn` owned twice.
// Callers likewise name a capturing lambda before co_await-ing Offload with
// it: GCC 12 also destroys one written inside the co_await expression twice.
template <class F>
auto Offload(boost::asio::thread_pool& pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F>> {
  return boost::asio::co_spawn(pool.get_executor(), detail::runOffloaded(std::move(fn)),
                               boost::asio::use_awaitable);
}

}  // namespace core
