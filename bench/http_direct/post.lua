-- One envelope POSTed from an allowed browser origin, over keep-alive.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Origin"] = "http://bench.example"
wrk.body = '{"type":"event","topic":"bench","payload":{"n":1,"text":"' .. string.rep("x", 200) .. '"}}'
