-- wrk script: the waiting-list sign-up, a URL-encoded form POST with one
-- fixed body, so the request is built once and wrk stays on its fast path.
dofile(os.getenv("VELMORA_BENCH_LUA") .. "/report.lua")

wrk.method = "POST"
wrk.body = "email=visitor%40example.com"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
