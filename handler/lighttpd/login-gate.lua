-- tarven-stream-handler: the login gate (lighttpd's mod_magnet), run on
-- every request twice: before the login is checked, and when the answer
-- starts.
--
-- lighttpd checks each request's password as it arrives, so a blocker
-- that learns of a failure from the answer (fail2ban, reading the login
-- follower's file) lets through every guess already sent: 64 parallel
-- guesses are 64 checked guesses. lighttpd runs one request at a time, from
-- its check to the start of its answer, so a count kept here is right for
-- any number of guesses in flight: an address with MAX_FAILURES refused
-- logins within WINDOW seconds gets 429 for BLOCK seconds from its last
-- one, before its password is looked at (the figures of the fail2ban jail,
-- which then blocks it in the firewall as well).
--
-- Every refusal of a login, whether its password was checked or not (a
-- wrong one, an unknown user, Basic where digest is asked for, an invented
-- nonce, the 429 here), is held back about 1 s and ends its connection:
-- lighttpd's own delay, which it applies by itself only to some of them,
-- and only over HTTP/1.1 (over HTTP/2 it delays the connection's end, not
-- the answer; the configurations turn HTTP/2 off).
-- A request without credentials (a client asking for the challenge) is
-- answered at once.
--
-- The state lives in this script's Lua state, which lighttpd keeps while
-- it runs; a restart forgets it (the firewall's block stays).

local MAX_FAILURES = 5
local WINDOW = 600
local BLOCK = 900
-- Addresses remembered at most; past it the oldest are dropped first.
local MAX_ADDRESSES = 4096

local r = lighty.r
-- Kept in the script's globals (each run sees them through its own _ENV).
local gate = _G.tarven_login_gate
if gate == nil then
  gate = { failures = {}, count = 0 }
  _G.tarven_login_gate = gate
end

local now = os.time()
local addr = r.req_attr["request.remote-addr"]
local credentials = r.req_header["Authorization"] ~= nil

-- An address's failures within the window, oldest first, as a list of times.
local function recent (list)
  while list[1] ~= nil and now - list[1] >= WINDOW do
    table.remove(list, 1)
  end
  return list
end

local function blocked (list)
  return #list >= MAX_FAILURES and now - list[#list] < BLOCK
end

local function forget_oldest ()
  for key, list in pairs(gate.failures) do
    if list[#list] == nil or now - list[#list] >= math.max(WINDOW, BLOCK) then
      gate.failures[key] = nil
      gate.count = gate.count - 1
    end
  end
  if gate.count >= MAX_ADDRESSES then
    local oldest, oldest_time = nil, now + 1
    for key, list in pairs(gate.failures) do
      if list[#list] < oldest_time then
        oldest, oldest_time = key, list[#list]
      end
    end
    gate.failures[oldest] = nil
    gate.count = gate.count - 1
  end
end

local status = r.req_item.http_status
if status == 0 then
  -- Before the login: a blocked address is refused unchecked.
  local list = gate.failures[addr]
  if list ~= nil and #list >= MAX_FAILURES and not blocked(list) then
    -- A block over starts the count again, as the firewall's does.
    gate.failures[addr] = nil
    gate.count = gate.count - 1
    list = nil
  end
  if credentials and list ~= nil and blocked(list) then
    r.resp_header["Retry-After"] = tostring(BLOCK - (now - list[#list]))
    return 429
  end
  return 0
end

-- The answer starts. A request that carried credentials and is refused
-- without a user logged in is a refused login (a 401, a 429 from here, a
-- malformed login's 400): it is held back, and a 401 counted. The
-- handler's own refusals come after a login and are answered at once.
if credentials and status >= 400 and r.req_env["REMOTE_USER"] == nil then
  if status == 401 then
    local list = gate.failures[addr]
    if list == nil then
      if gate.count >= MAX_ADDRESSES then
        forget_oldest()
      end
      list = {}
      gate.failures[addr] = list
      gate.count = gate.count + 1
    end
    recent(list)
    table.insert(list, now)
    -- Only the last MAX_FAILURES matter.
    if #list > MAX_FAILURES then
      table.remove(list, 1)
    end
  end
  r.req_item.keep_alive = -1
end
return 0
