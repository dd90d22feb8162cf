-- wrk script: HTTP/1.1 pipelining. Each connection writes DEPTH GETs of the
-- URL's path in one write and reads all DEPTH answers before the next batch;
-- wrk counts every request in the batch. Argument: DEPTH (default 16).
-- wrk records one latency per batch, so its percentiles describe batches.
dofile(os.getenv("VELMORA_BENCH_LUA") .. "/report.lua")

init = function(args)
   local depth = tonumber(args[1]) or 16
   local batch = {}
   for i = 1, depth do
      batch[i] = wrk.format(nil, wrk.path)
   end
   req = table.concat(batch)
end

request = function()
   return req
end
