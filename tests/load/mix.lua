-- A mix of what the web client asks for most: folder listings, file reads, small uploads,
-- sign-ins and checksums, over the tree that tests/load/run.mjs lays out.
--
-- Environment: VELDRUN_TOKEN (a session token), LOAD_PATHS (a file of lines "d <path>/" for
-- folders and "f <path>" for files, paths percent-escaped), LOAD_PASSWORD (the admin's password).

local token = os.getenv("VELDRUN_TOKEN")
local password = os.getenv("LOAD_PASSWORD") or "wexom"
local auth = { ["Authorization"] = "Bearer " .. token }

local dirs, files = {}, {}
for line in io.lines(os.getenv("LOAD_PATHS")) do
  local kind, path = line:match("^(%a) (.+)$")
  if kind == "d" then dirs[#dirs + 1] = path else files[#files + 1] = path end
end

-- Weights out of 100. Sign-ins are few: each one is a deliberately slow password hash.
local mix = {
  { 36, "listing" }, { 30, "read" }, { 16, "upload" }, { 16, "checksum" }, { 2, "login" },
}
local algos = { "md5", "sha1", "sha256", "sha512" }
local login_body = '{"username":"admin","password":"' .. password .. '"}'

-- Globals, not locals: wrk reads and sets them across its threads' interpreters.
id = 0
n = 0
statuses = {}
threads = {}

function setup(thread)
  id = id + 1
  thread:set("id", id)
  threads[#threads + 1] = thread
end

function init(args)
  math.randomseed(id * 7919)
  -- Each thread has its own upload names, and few of them, so that the tree stays the same size.
  upload_body = string.rep("upload from the load mix\n", 40)
end

local function pick(list)
  return list[math.random(#list)]
end

local function kind()
  local r = math.random(100)
  for _, entry in ipairs(mix) do
    r = r - entry[1]
    if r <= 0 then return entry[2] end
  end
  return "listing"
end

function request()
  n = n + 1
  local k = kind()
  if k == "listing" then
    return wrk.format("GET", "/api/resource" .. pick(dirs), auth)
  elseif k == "read" then
    return wrk.format("GET", "/api/download" .. pick(files) .. "?inline=true", auth)
  elseif k == "upload" then
    local headers = { ["Authorization"] = auth["Authorization"], ["Action"] = "override" }
    local path = string.format("/api/resource/uploads/t%d-%02d.txt", id, n % 50)
    return wrk.format("POST", path, headers, upload_body)
  elseif k == "checksum" then
    return wrk.format("GET", "/api/checksum" .. pick(files) .. "?algo=" .. pick(algos), auth)
  end
  return wrk.format("POST", "/api/auth/get", nil, login_body)
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
  -- One line the runner reads: the status counts over all threads.
  local all = {}
  for _, thread in ipairs(threads) do
    local counts = thread:get("statuses")
    for status, count in pairs(counts or {}) do all[status] = (all[status] or 0) + count end
  end
  local parts = {}
  for status, count in pairs(all) do parts[#parts + 1] = status .. "=" .. count end
  table.sort(parts)
  io.write("statuses: " .. table.concat(parts, " ") .. "\n")
end
