#include "shell/http_json.h"

#include "shell/text.h"

namespace vesk {

namespace {

const char* kindName(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Bool:
      return "bool";
    case Json::Kind::Int:
    case Json::Kind::UInt:
    case Json::Kind::Double:
      return "number";
    case Json::Kind::String:
      return "string";
    case Json::Kind::Array:
      return "array";
    default:
      return "value";
  }
}

}  // namespace

Result<Json> httpJson(HttpAgent& agent, const JsonCall& c) {
  HttpCall call;
  call.method = c.method;
  call.url = c.url;
  if (c.send) call.body = encodeJson(*c.send);
  call.timeout = c.timeout;
  call.readBody = c.use != ReplyUse::statusOnly;
  // A failed status is "EOF" whatever follows: its body is never waited for.
  call.bodyOnlyOn2xx = true;
  call.login = c.login;
  auto answer = agent.call(call);
  if (!answer) return failure(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    if (c.onBad == BadStatus::eof) return failure("EOF");
    std::string named = std::to_string(answer->status);
    if (!answer->reason.empty()) named += " " + loggedValue(answer->reason, 128);
    return failure(named);
  }
  if (c.use == ReplyUse::statusOnly) return Json();
  auto value = decodeFirstJson(answer->body);
  if (c.use == ReplyUse::objectIfAny) return value && value->isObject() ? std::move(value).value() : Json();
  if (!value) return value;
  if (!value->isObject() && !value->isNull())
    return failure(std::string("json: cannot unmarshal ") + kindName(*value) + " into an object");
  return value;
}

}  // namespace vesk
