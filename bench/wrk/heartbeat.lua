-- POST heartbeats for sessions bench-000000 .. bench-099999 (left by create.lua), in a scattered order.
package.path = debug.getinfo(1, "S").source:match("@(.*/)") .. "?.lua;" .. package.path
local report = require("report")

setup = report.numberThreads()

function init(args)
  n = index * 7919
end

function request()
  n = n + 1
  local slot = (n * 7919) % 100000
  return wrk.format("POST", string.format("/api/presence/sessions/bench-%06d/heartbeat", slot))
end

done = report.report
