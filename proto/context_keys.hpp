#pragma once
// Values the handler adds to a call's context, for services that want the
// HTTP exchange behind a call (to read request headers or add response
// headers). The call context is the request itself; the values live in
// http::Request::values under each key's String() text.

#include <string>

#include "lib/http/message/message.hpp"

namespace proto {

struct contextKey {
  std::string name;
  std::string String() const { return "webrpc context value " + name; }
};

// http::Response* of the call.
inline const contextKey HTTPResponseWriterCtxKey{"HTTPResponseWriter"};
// http::Request* of the call.
inline const contextKey HTTPRequestCtxKey{"HTTPRequest"};
// std::string "WebServerAPI".
inline const contextKey ServiceNameCtxKey{"ServiceName"};
// std::string: the operation's name, such as "GetCachedFileHashes".
inline const contextKey MethodNameCtxKey{"MethodName"};

// The value of type T stored under `key`, or nullptr.
template <class T>
T* CtxValue(http::Request& ctx, const contextKey& key) {
  return ctx.Value<T>(key.String());
}

}  // namespace proto
