// One JSON exchange with a server over a kept connection: the request's body sent as JSON, a
// status outside 2xx as a failure, the answer's first JSON value as the result.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "shell/credentials.h"
#include "shell/httpclient.h"
#include "shell/json.h"
#include "shell/result.h"

namespace vesk {

// What a call wants of a 2xx answer: its first JSON value, only its status, or its first JSON
// object when there is one.
enum class ReplyUse { decode, statusOnly, objectIfAny };

// How a status outside 2xx fails a call: with the text "EOF", or with the status and its reason
// ("401 Unauthorized").
enum class BadStatus { eof, named };

struct JsonCall {
  std::string method;
  std::string url;
  const Json* send = nullptr;  // encoded as the body, with Content-Type: application/json
  ReplyUse use = ReplyUse::decode;
  std::optional<BasicLogin> login;  // sent as HTTP Basic to this address only
  BadStatus onBad = BadStatus::eof;
  std::chrono::milliseconds timeout{4000};  // the whole exchange
};

// With ReplyUse::decode the answer's first JSON value is the result and must be an object or
// null; with ReplyUse::statusOnly the body is not waited for and the result is null; with
// ReplyUse::objectIfAny the body is read and the result is its object, or null for any other body.
Result<Json> httpJson(HttpAgent& agent, const JsonCall& call);

}  // namespace vesk
