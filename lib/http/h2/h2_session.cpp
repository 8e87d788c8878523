#include "lib/http/h2/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

#include "lib/http/h2/h2_outbox.hpp"
#include "lib/http/h2/h2_response.hpp"
#include "lib/http/h2/h2_stream.hpp"
#include "lib/http/server/await_tuple.hpp"
#include "lib/http/server/error_log.hpp"
#include "lib/http/server/guarded_handler.hpp"
#include "lib/http/server/linger.hpp"
#include "lib/http/server/response_framing.hpp"
#include "lib/http/server/sealed_send.hpp"

namespace http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using net::experimental::awaitable_operators::operator&&;

// Handlers of streams the client has already reset keep running until they
// notice; beyond this many running handlers new streams are refused, so
// opening and resetting streams in a loop cannot pile up work.
constexpr std::size_t kMaxRunningHandlers = kH2MaxConcurrentStreams;
// nghttp2's own rapid-reset guard: streams reset by the client beyond a
// burst of 1000, refilled at 33 a second, end the connection with GOAWAY.
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetRate = 33;
// The frame size every peer accepts; header blocks larger than one frame
// arrive in CONTINUATION frames, and the header-list bound needs this many.
constexpr std::size_t kFrameSize = 16384;
constexpr std::size_t kMinContinuations = 8;
// One socket write carries at most about this much, so that other streams'
// frames and control frames are not queued behind a whole large body.
constexpr std::size_t kMaxWriteBatch = 256 * 1024;
// A streamed body asks for its next piece while less than this is waiting
// for frames: one piece ahead of the socket, whatever the body's length.
constexpr std::uint64_t kStreamAheadBytes = 256 * 1024;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(TlsStream& stream, SessionEnv& env, const net::any_io_executor& executor)
      : stream_(&stream),
        handler_(&env.handler),
        options_(&env.options),
        remoteAddr_(env.remoteAddr),
        connectionCtx_(env.ctx),
        draining_(env.draining),
        bodies_(&env.bodies),
        executor_(executor),
        wake_(executor),
        watch_(executor) {}

  ~H2Session() {
    if (ng_) nghttp2_session_del(ng_);
  }

  net::awaitable<void> Run() {
    if (!start()) co_return;
    std::weak_ptr<H2Session> weak = shared_from_this();
    auto drainCallback = draining_->OnDone([weak, ex = executor_] {
      net::post(ex, [weak] {
        if (auto self = weak.lock()) self->goAway();
      });
    });
    beast::get_lowest_layer(*stream_).expires_never();

    co_await (readLoop() && writeLoop() && watchLoop());

    draining_->RemoveCallback(drainCallback);
    if (!abandoned_) co_await closeGracefully();
    // Handlers still running finish on their own; nothing of theirs is sent.
    for (auto& [id, st] : streams_) {
      st->closed = true;
      st->CancelRequest();
    }
    streams_.clear();
    nghttp2_session_del(ng_);
    ng_ = nullptr;
    stream_ = nullptr;
  }

 private:
  const ServerOptions& opts() const { return *options_; }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*stream_); }

  // ---- set-up ----

  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_session_callbacks_set_send_callback(callbacks, onSend);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, onSendData);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, onBeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);

    nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetRate);
    // Request bodies give the connection's window back only when their
    // handler is done with them (releaseBody), so the window bounds what one
    // connection holds.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_max_continuations(
        option, std::max(kMinContinuations, opts().maxHeaderBytes / kFrameSize + 1));

    int rv = nghttp2_session_server_new2(&ng_, callbacks, this, option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(option);
    if (rv != 0) return false;

    std::array<nghttp2_settings_entry, 2> settings = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, opts().maxHeaderBytes},
    }};
    if (nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
      return false;
    }
    const auto window = static_cast<std::int32_t>(
        std::min<std::uint64_t>(opts().maxConnectionBodyBytes, NGHTTP2_MAX_WINDOW_SIZE));
    if (nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, window) != 0) return false;
    sessionStart_ = idleSince_ = Clock::now();
    return true;
  }

  // ---- the three loops of a connection ----

  net::awaitable<void> readLoop() {
    while (!ended_) {
      auto [ec, n] = co_await stream_->async_read_some(net::buffer(readBuffer_), kTuple);
      if (ended_) break;
      if (ec) {
        abandon();  // the peer left or the socket was closed
        break;
      }
      auto rv = nghttp2_session_mem_recv(ng_, readBuffer_.data(), n);
      if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        // Not HTTP/2 at all: say so with GOAWAY, then close.
        nghttp2_session_terminate_session(ng_, NGHTTP2_PROTOCOL_ERROR);
        notify();
        break;
      }
      if (rv < 0) {
        abandon();  // out of memory, or a flood nghttp2 refuses to answer
        break;
      }
      returnConnectionCredit();  // for bytes dropped rather than held
      notify();
      // Other protocol errors leave a GOAWAY queued and nothing more to read.
      if (!nghttp2_session_want_read(ng_)) break;
    }
  }

  net::awaitable<void> writeLoop() {
    while (!ended_) {
      wakeRequested_ = false;
      if (nghttp2_session_send(ng_) != 0) {
        abandon();
        break;
      }
      if (!outbox_.Empty()) {
        writingSince_ = Clock::now();
        rearm(*writingSince_ + opts().writeTimeout);
        auto ec = co_await writeOutbox();
        writingSince_.reset();
        outbox_.Clear();
        if (ec) {
          abandon();
          break;
        }
        continue;
      }
      if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) break;
      if (!wakeRequested_) {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(kTuple);
      }
    }
    stop();
  }

  // Frame headers and the bodies' bytes are sealed together, full records
  // many to a socket write (sealed_send.hpp).
  net::awaitable<boost::system::error_code> writeOutbox() {
    const std::vector<net::const_buffer> buffers = outbox_.Buffers();
    co_return co_await SendSealed(*stream_, buffers, *writingSince_ + opts().writeTimeout);
  }

  // Enforces the time-outs: one timer at the earliest deadline, moved
  // forward (cancelled and re-armed) when an earlier one appears.
  net::awaitable<void> watchLoop() {
    while (!ended_) {
      watch_.expires_at(nextDeadline());
      co_await watch_.async_wait(kTuple);
      if (ended_) break;
      enforceDeadlines(Clock::now());
    }
  }

  // close_notify, then reads and drops what the peer still sends until it
  // pauses: closing with unread bytes would reset the connection and could
  // destroy the GOAWAY on its way (a client resetting streams in a loop is
  // still sending when its GOAWAY goes out).
  net::awaitable<void> closeGracefully() {
    lowest().expires_after(kLingerTime);
    auto [ec] = co_await stream_->async_shutdown(kTuple);
    (void)ec;
    co_await LingerAfterShutdown(lowest(), net::buffer(readBuffer_));
  }

  void notify() {
    wakeRequested_ = true;
    wake_.cancel();
  }

  // The session is done: the loops end and the pending socket operations
  // complete.
  void stop() {
    ended_ = true;
    wake_.cancel();
    watch_.cancel();
    lowest().cancel();
  }

  // As stop, but the connection is beyond a polite close.
  void abandon() {
    abandoned_ = true;
    stop();
  }

  // Graceful end: streams already received are served, no new ones start,
  // and the connection closes when the last one is done.
  void goAway() {
    if (!ng_ || ended_ || goingAway_) return;
    goingAway_ = true;
    nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    notify();
  }

  // ---- time-outs ----

  Clock::time_point nextDeadline() const {
    auto next = Clock::time_point::max();
    auto consider = [&](Clock::time_point t) { next = std::min(next, t); };
    if (!prefaceDone_) consider(sessionStart_ + opts().readHeaderTimeout);
    if (headerBlockDeadline_) consider(*headerBlockDeadline_);
    if (writingSince_) consider(*writingSince_ + opts().writeTimeout);
    if (streams_.empty() && !goingAway_) consider(idleSince_ + opts().idleTimeout);
    for (const auto& [id, st] : streams_) {
      if (st->timedOut) continue;
      if (!st->requestComplete) consider(st->openedAt + opts().readTimeout);
      if (st->writeDeadline) consider(*st->writeDeadline);
    }
    return next;
  }

  void rearm(Clock::time_point deadline) {
    if (deadline < watch_.expiry()) watch_.cancel();
  }

  void enforceDeadlines(Clock::time_point now) {
    bool stalled = (!prefaceDone_ && now >= sessionStart_ + opts().readHeaderTimeout) ||
                   (headerBlockDeadline_ && now >= *headerBlockDeadline_) ||
                   (writingSince_ && now >= *writingSince_ + opts().writeTimeout);
    if (stalled) {
      abandon();
      return;
    }
    for (auto& [id, st] : streams_) {
      if (st->timedOut) continue;
      if (!st->requestComplete && now >= st->openedAt + opts().readTimeout) {
        st->timedOut = true;
        resetStream(*st, NGHTTP2_CANCEL);
      } else if (st->writeDeadline && now >= *st->writeDeadline) {
        // No answer can be sent in time any more: the handler may stop.
        st->timedOut = true;
        resetStream(*st, NGHTTP2_INTERNAL_ERROR);
      }
    }
    if (streams_.empty() && now >= idleSince_ + opts().idleTimeout) goAway();
    notify();
  }

  // ---- streams ----

  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void resetStream(H2Stream& st, std::uint32_t code) {
    st.answered = true;
    st.CancelRequest();
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, code);
  }

  // The request head is complete: check it and make the Request.
  void headEnded(H2Stream& st, bool endStream) {
    st.writeDeadline = Clock::now() + opts().writeTimeout;
    rearm(*st.writeDeadline);
    if (st.head.TooLarge()) {
      reject(st, 431);
      return;
    }
    if (!st.head.Build(st.req)) {
      reject(st, 400);
      return;
    }
    st.req.remoteAddr = remoteAddr_;
    st.req.tls = true;
    st.req.ctx = core::Context::WithCancel(connectionCtx_);
    if (auto length = st.head.ContentLength(); length && *length > opts().maxBodyBytes) {
      reject(st, 413);
      return;
    }
    if (st.head.ExpectsContinue() && !endStream) {
      static const nghttp2_nv kContinue = {
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("100")), 7, 3,
          NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_headers(ng_, NGHTTP2_FLAG_NONE, st.id, nullptr, &kContinue, 1, nullptr);
    }
  }

  void requestEnded(const std::shared_ptr<H2Stream>& st) {
    st->requestComplete = true;
    if (st->answered) return;
    if (runningHandlers_ >= kMaxRunningHandlers) {
      resetStream(*st, NGHTTP2_REFUSED_STREAM);
      return;
    }
    ++runningHandlers_;
    st->handlerRunning = true;
    net::co_spawn(executor_, serve(shared_from_this(), st), net::detached);
  }

  // Runs the handler chain for one stream and submits its answer.
  static net::awaitable<void> serve(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st) {
    // A stream reset before its handler got to run needs no answer.
    if (!st->closed) {
      co_await CallHandlerGuarded(*self->handler_, st->req, st->res, *self->options_, "http2", self->remoteAddr_);
    }
    --self->runningHandlers_;
    st->handlerRunning = false;
    st->CancelRequest();
    self->releaseBody(*st);
    if (st->closed || st->answered || self->ended_ || !self->ng_) co_return;
    if (st->res.Aborted()) {
      self->resetStream(*st, NGHTTP2_INTERNAL_ERROR);
    } else {
      self->respond(*st);
    }
    self->notify();
  }

  void respond(H2Stream& st) {
    st.answered = true;
    ResponseFraming framing = FinalizeResponse(st.head.Method(), st.res);
    std::vector<H2Field> fields = H2ResponseFields(framing, st.res.Header());
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    bool withBody = framing.sendBody && st.res.BytesWritten() > 0;
    if (withBody) {
      st.body.emplace(st.res.Body(), st.res.BytesWritten());
      provider.source.ptr = &st;
      provider.read_callback = onReadBody;
    }
    if (nghttp2_submit_response(ng_, st.id, nva.data(), nva.size(), withBody ? &provider : nullptr) != 0) {
      resetStream(st, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    if (withBody) pumpBody(st.id);
  }

  // Keeps a streamed body a piece ahead of its frames: asks the body's
  // source for the next piece unless one is on its way or enough waits.
  void pumpBody(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    const std::shared_ptr<H2Stream>& st = it->second;
    if (!st->body || st->pieceRequested || st->body->Missing() == 0 ||
        st->body->Buffered() >= kStreamAheadBytes) {
      return;
    }
    st->pieceRequested = true;
    net::co_spawn(executor_, fetchPiece(shared_from_this(), st), net::detached);
  }

  static net::awaitable<void> fetchPiece(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st) {
    // Out of the nghttp2 callback that asked for the piece before anything
    // touches the session.
    co_await net::post(self->executor_, net::use_awaitable);
    auto piece = co_await st->res.Stream()->Next();
    st->pieceRequested = false;
    if (st->closed || self->ended_ || !self->ng_) co_return;
    if (!piece || piece->data.empty() || piece->data.size() > st->body->Missing()) {
      // Cut short: a reset stream is never taken for a whole body.
      self->resetStream(*st, NGHTTP2_INTERNAL_ERROR);
      self->notify();
      co_return;
    }
    st->body->Append(std::move(*piece));
    nghttp2_session_resume_data(self->ng_, st->id);
    self->pumpBody(st->id);
    self->notify();
  }

  // The server answers by itself; no handler runs.
  void reject(H2Stream& st, int status) {
    releaseBody(st);
    WriteServerError(st.res, status);
    respond(st);
    notify();
  }

  // The stream's request body is no longer needed: its memory goes, and
  // its bytes return to the server's budget and the connection's window.
  void releaseBody(H2Stream& st) {
    std::uint64_t held = st.bodyShare.Release();
    std::string().swap(st.req.body);
    heldBodyBytes_ -= held;
    if (held == 0 || !ng_ || ended_) return;
    returnConnectionCredit();
    notify();
  }

  // Every byte received on the connection goes back to the client's window
  // at once unless a request body still holds it. nghttp2's own return
  // (nghttp2_session_consume_connection) waits until half the window is
  // used up: a client left with less than its next body needs can never
  // complete that body, so nothing more would ever be released.
  void returnConnectionCredit() {
    const std::int64_t unreturned = nghttp2_session_get_effective_recv_data_length(ng_);
    const std::int64_t owed = unreturned - static_cast<std::int64_t>(heldBodyBytes_);
    if (owed <= 0) return;
    // Also takes what nghttp2 consumed by itself (padding, DATA of closed
    // streams) off its own count, which `owed` includes.
    nghttp2_submit_window_update(ng_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(owed));
  }

  // ---- nghttp2 callbacks ----

  static H2Session& from(void* user) { return *static_cast<H2Session*>(user); }

  static ssize_t onSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
    auto& self = from(user);
    if (self.outbox_.Size() >= kMaxWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
    self.outbox_.Copy(data, length);
    return static_cast<ssize_t>(length);
  }

  static ssize_t onReadBody(nghttp2_session*, std::int32_t streamId, std::uint8_t*, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto& st = *static_cast<H2Stream*>(source->ptr);
    std::size_t n = st.body->Reserve(length);
    if (n == 0 && !st.body->AllReserved()) {
      // The next piece of a streamed body is not here yet; fetchPiece
      // resumes the stream when it is.
      from(user).pumpBody(streamId);
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (st.body->AllReserved()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // A DATA frame of a response: its 9-byte head copied, the body bytes
  // referenced where the handler left them.
  static int onSendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frameHead,
                        std::size_t length, nghttp2_data_source* source, void* user) {
    auto& self = from(user);
    if (self.outbox_.Size() >= kMaxWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
    auto& st = *static_cast<H2Stream*>(source->ptr);
    self.outbox_.Copy(frameHead, 9);
    std::size_t padding = frame->data.padlen;
    if (padding > 0) {
      const auto padLength = static_cast<std::uint8_t>(padding - 1);
      self.outbox_.Copy(&padLength, 1);
    }
    st.body->Take(length, self.outbox_);
    self.pumpBody(st.id);
    if (padding > 1) {
      static constexpr std::array<std::uint8_t, 256> kZeros{};
      self.outbox_.Copy(kZeros.data(), padding - 1);
    }
    return 0;
  }

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    // A header block is contiguous: any other frame means it has ended.
    if (hd->type != NGHTTP2_CONTINUATION) from(user).headerBlockDeadline_.reset();
    return 0;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = from(user);
    const auto now = Clock::now();
    self.headerBlockDeadline_ = now + self.opts().readHeaderTimeout;
    self.rearm(*self.headerBlockDeadline_);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self.streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(
        frame->hd.stream_id, self.opts().maxHeaderBytes, now, *self.bodies_);
    self.rearm(now + self.opts().readTimeout);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* user) {
    // Trailer fields are not passed on.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (H2Stream* st = from(user).find(frame->hd.stream_id)) {
      st->head.Add({reinterpret_cast<const char*>(name), nameLength},
                   {reinterpret_cast<const char*>(value), valueLength});
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                         std::size_t length, void* user) {
    auto& self = from(user);
    H2Stream* st = self.find(streamId);
    if (!st || st->answered) {
      nghttp2_session_consume(self.ng_, streamId, length);  // dropped: nothing is held
      return 0;
    }
    if (st->req.body.size() + length > self.opts().maxBodyBytes) {
      nghttp2_session_consume(self.ng_, streamId, length);
      self.reject(*st, 413);
      return 0;
    }
    if (!st->bodyShare.Grow(length)) {
      nghttp2_session_consume(self.ng_, streamId, length);
      self.reject(*st, 503);  // all connections together hold as much as they may
      return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), length);
    self.heldBodyBytes_ += length;
    // The stream may go on; the connection's window waits for releaseBody.
    nghttp2_session_consume_stream(self.ng_, streamId, length);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = from(user);
    const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        self.prefaceDone_ = true;
        break;
      case NGHTTP2_HEADERS: {
        self.headerBlockDeadline_.reset();
        auto it = self.streams_.find(frame->hd.stream_id);
        if (it == self.streams_.end()) break;
        auto st = it->second;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.headEnded(*st, endStream);
        if (endStream) self.requestEnded(st);
        break;
      }
      case NGHTTP2_DATA: {
        auto it = self.streams_.find(frame->hd.stream_id);
        if (it != self.streams_.end() && endStream) self.requestEnded(it->second);
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    H2Stream* st = from(user).find(frame->hd.stream_id);
    // Answered before the client finished sending (413, 431, 400): ask it
    // to stop, without calling the exchange a failure.
    if (st && !st->requestComplete) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* user) {
    auto& self = from(user);
    auto it = self.streams_.find(streamId);
    if (it == self.streams_.end()) return 0;
    it->second->closed = true;
    it->second->CancelRequest();
    if (!it->second->handlerRunning) self.releaseBody(*it->second);
    self.streams_.erase(it);
    if (self.streams_.empty()) {
      self.idleSince_ = Clock::now();
      self.rearm(self.idleSince_ + self.opts().idleTimeout);
    }
    return 0;
  }

  // Valid while Run runs; handlers that outlive it find `ng_` null.
  TlsStream* stream_;
  const Handler* handler_;
  const ServerOptions* options_;
  std::string remoteAddr_;
  core::ContextPtr connectionCtx_;
  core::ContextPtr draining_;
  BodyBudget* bodies_;
  net::any_io_executor executor_;

  nghttp2_session* ng_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::size_t runningHandlers_ = 0;
  // Request-body bytes of this connection not yet released, whether their
  // stream is still open or only its handler still runs.
  std::uint64_t heldBodyBytes_ = 0;

  std::array<std::uint8_t, 16 * 1024> readBuffer_{};
  H2Outbox outbox_;
  net::steady_timer wake_;   // wakes the write loop
  bool wakeRequested_ = false;

  net::steady_timer watch_;  // the time-out watch
  Clock::time_point sessionStart_;
  Clock::time_point idleSince_;
  std::optional<Clock::time_point> headerBlockDeadline_;
  std::optional<Clock::time_point> writingSince_;
  bool prefaceDone_ = false;

  bool goingAway_ = false;
  bool ended_ = false;
  bool abandoned_ = false;
};

}  // namespace

void EnableHttp2(Server& server) { server.AddTlsProtocol("h2", ServeHTTP2); }

net::awaitable<void> ServeHTTP2(TlsStream& stream, SessionEnv& env) {
  auto executor = co_await net::this_coro::executor;
  auto session = std::make_shared<H2Session>(stream, env, executor);
  co_await session->Run();
}

}  // namespace http
