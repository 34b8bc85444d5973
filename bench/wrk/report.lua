-- Shared by the wrk scripts: one machine-readable line after wrk's own report (requests/s and
-- latency percentiles in µs), and thread numbering.
local M = {}

function M.report(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  io.write(string.format(
    'WRKJSON {"requests":%d,"duration_us":%d,"bytes":%d,"errors":%d,"non2xx":%d,' ..
    '"mean_us":%.1f,"p50_us":%d,"p90_us":%d,"p99_us":%d,"p999_us":%d,"max_us":%d}\n',
    summary.requests, summary.duration, summary.bytes, errors, summary.errors.status,
    latency.mean, latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency:percentile(99.9), latency.max))
end

-- A setup() that numbers wrk's threads 0, 1, 2, … in their global `index`.
function M.numberThreads()
  local nextIndex = 0
  return function(thread)
    thread:set("index", nextIndex)
    nextIndex = nextIndex + 1
  end
end

return M
