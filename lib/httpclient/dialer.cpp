/*
 * Races two groups of addresses, one per IP family, to a first TCP connection. The constructor
 * sorts the addresses into the groups, and Dial starts one coroutine per group, the second after a
 * delay, then sleeps on a timer that the last coroutine to end cancels. The coroutines share
 * winner_ and cancelled_, which they check again after each wait, since either may have changed
 * meanwhile. A dialer serves one Dial, as nothing resets that state.
 */
#include "lib/httpclient/dialer.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace httpclient {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// An IPv6 address contains colons itself, so brackets keep its port apart.
std::string endpointText(const Dialer::Tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

}  // namespace

Dialer::Dialer(const asio::any_io_executor& executor, const Addresses& addresses,
               std::uint16_t port, Clock::time_point deadline)
    : deadline_(deadline), attempts_{Attempt(executor), Attempt(executor)}, finished_(executor) {
  // The first address that parses decides which family is group 0. Given IPv6, IPv4, IPv6, group 0
  // gets the first and third and group 1 the second; group 1 therefore has addresses only if group
  // 0 has some.
  std::optional<bool> firstIsV6;
  for (const std::string& text : addresses) {
    error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) continue;
    if (!firstIsV6) firstIsV6 = address.is_v6();
    attempts_[address.is_v6() == *firstIsV6 ? 0 : 1].endpoints.emplace_back(address, port);
  }
}

asio::awaitable<core::Result<Dialer::Tcp::socket>> Dialer::Dial() {
  if (attempts_[0].endpoints.empty()) co_return core::Fail("dial tcp: no address to dial");
  const auto executor = co_await asio::this_coro::executor;
  const auto rethrow = [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  };
  // Set before either coroutine starts, because each counts it down as it ends and the one that
  // reaches zero wakes Dial.
  running_ = attempts_[1].endpoints.empty() ? 1 : 2;
  asio::co_spawn(executor, run(0, Clock::duration::zero()), rethrow);
  if (running_ == 2) asio::co_spawn(executor, run(1, kFallbackDelay), rethrow);
  // Both attempts end before this returns: they use this object.
  finished_.expires_at(Clock::time_point::max());
  error_code ignored;
  co_await finished_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (winner_) co_return std::move(attempts_[*winner_].socket);
  if (cancelled_) co_return core::Fail("dial tcp: operation canceled");
  co_return std::unexpected(
      attempts_[0].failure.value_or(core::Error("dial tcp: no address answered")));
}

void Dialer::Cancel() {
  cancelled_ = true;
  for (Attempt& attempt : attempts_) abandon(attempt);
}

void Dialer::abandon(Attempt& attempt) {
  error_code ignored;
  attempt.delay.cancel();
  attempt.timer.cancel();
  attempt.socket.cancel(ignored);
}

asio::awaitable<void> Dialer::run(std::size_t index, Clock::duration delay) {
  Attempt& attempt = attempts_[index];
  error_code ec;
  if (delay > Clock::duration::zero()) {
    attempt.delay.expires_after(delay);
    co_await attempt.delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  const std::size_t count = attempt.endpoints.size();
  for (std::size_t i = 0; i < count && !winner_ && !cancelled_; ++i) {
    const Tcp::endpoint& endpoint = attempt.endpoints[i];
    // With 9 s left and three addresses, the first gets 3 s. With 3 s left, an equal share of 1 s
    // is raised to 2 s, and the next address gets the 1 s that remains. Past the deadline the
    // share is negative and the timer fires at once.
    const auto left = deadline_ - Clock::now();
    const auto share = std::min<Clock::duration>(
        left, std::max<Clock::duration>(left / static_cast<long>(count - i), kLeastPerAddress));
    attempt.timedOut = false;
    attempt.timer.expires_after(share);
    // Reads nothing of `attempt` unless the time really ran out, so a
    // cancelled wait may complete after the dialer is gone.
    attempt.timer.async_wait([&attempt](error_code timerEc) {
      if (timerEc) return;
      attempt.timedOut = true;
      error_code ignored;
      attempt.socket.cancel(ignored);
    });
    // Each address gets a freshly opened socket, as the next one may not follow a failed connect
    // on the old one.
    if (attempt.socket.is_open()) attempt.socket.close(ec);
    attempt.socket.open(endpoint.protocol(), ec);
    if (!ec)
      co_await attempt.socket.async_connect(endpoint,
                                            asio::redirect_error(asio::use_awaitable, ec));
    attempt.timer.cancel();
    if (!ec && !winner_ && !cancelled_) {
      winner_ = index;
      abandon(attempts_[1 - index]);
      break;
    }
    if (!ec) break;  // the other attempt won meanwhile
    // The timer ends a connect by cancelling it, which by itself would read as an aborted
    // operation; the flag turns that into a time-out.
    const std::string why = attempt.timedOut ? "i/o timeout" : ec.message();
    attempt.failure = core::Error("dial tcp " + endpointText(endpoint) + ": " + why);
  }
  // An empty winner_ also differs from index, so the socket is closed after a failure as well as
  // after a lost race.
  if (winner_ != index && attempt.socket.is_open()) attempt.socket.close(ec);
  // The first family failed: the other need not wait out its delay.
  if (index == 0 && !winner_) attempts_[1].delay.cancel();
  if (--running_ == 0) finished_.cancel();
}

}  // namespace httpclient
