-- POST /api/presence/sessions with ids bench-000000 .. bench-099999, each thread walking its own
-- stripe of the 100,000 slots; a run long enough leaves exactly 100,000 sessions, later requests
-- only replace records.
package.path = debug.getinfo(1, "S").source:match("@(.*/)") .. "?.lua;" .. package.path
local report = require("report")

local slots = 100000
setup = report.numberThreads()

function init(args)
  count = tonumber(args[1] or "2")  -- threads in the run
  sent = 0
end

function request()
  local slot = (index + count * sent) % slots
  sent = sent + 1
  local body = string.format('{"id":"bench-%06d","name":"workstation-%d","kind":"vesk-client"}', slot, slot)
  return wrk.format("POST", "/api/presence/sessions", {["Content-Type"] = "application/json"}, body)
end

done = report.report
