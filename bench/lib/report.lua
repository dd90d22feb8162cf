-- wrk script: no per-request hooks, so wrk keeps its fast path for a fixed
-- request; done() prints one line of key=value fields that compare.sh reads.
-- Times are microseconds, as wrk keeps them.
done = function(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "RESULT requests=%d duration_us=%d bytes=%d sock_errors=%d status_errors=%d " ..
      "timeouts=%d p50_us=%d p99_us=%d\n",
      summary.requests, summary.duration, summary.bytes,
      e.connect + e.read + e.write, e.status, e.timeout,
      latency:percentile(50), latency:percentile(99)))
end
