-- POST heartbeats for sessions bench-000000 .. bench-099999 (left by create.lua), in a scattered order.
-- Optional arguments: how many sessions there are (100000); a Host header; an Authorization
-- header; "close" to ask for a new connection for every heartbeat. Empty ones are left out.
package.path = debug.getinfo(1, "S").source:match("@(.*/)") .. "?.lua;" .. package.path
local report = require("report")

setup = report.numberThreads()

function init(args)
  n = index * 7919
  slots = tonumber(args[1] ~= nil and args[1] ~= "" and args[1] or "100000")
  headers = {}
  if args[2] ~= nil and args[2] ~= "" then headers["Host"] = args[2] end
  if args[3] ~= nil and args[3] ~= "" then headers["Authorization"] = args[3] end
  if args[4] == "close" then headers["Connection"] = "close" end
end

function request()
  n = n + 1
  local slot = (n * 7919) % slots
  return wrk.format("POST", string.format("/api/presence/sessions/bench-%06d/heartbeat", slot), headers)
end

done = report.report
