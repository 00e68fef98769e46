-- weftnet.lua: packet analyser dissector for Weftnet links.
--
-- Load it for one run:
--     tshark -X lua_script:lab/dissector/weftnet.lua -r capture.pcap
--     wireshark -X lua_script:lab/dissector/weftnet.lua capture.pcap
-- or copy it into the personal Lua plugins folder (~/.local/lib/wireshark/plugins/).
--
-- What it decodes:
--   weftrip   the routing protocol's messages, IP protocol 200: command, entry count, and per
--             entry the cost, the network address, the mask and the prefix length. Malformed
--             messages (short header, entry count not matching the length, trailing bytes,
--             non-contiguous masks, unknown commands) are flagged with expert info.
--   wefttest  test messages, IP protocol 0: the message text.
--   weftnet   a heuristic on UDP for captures taken on the loopback interface: a UDP payload that
--             is exactly one valid IPv4 packet (version 4, header length of at least 20 bytes,
--             total length equal to the payload length, header checksum that verifies) is handed
--             to the IPv4 dissector. No port needs to be configured. If another dissector is
--             registered for one of the link's ports it sees the datagram first; then use
--             "Decode As" (tshark: -d udp.port==PORT,weftnet) or -o udp.try_heuristic_first:TRUE.
-- Captures written by the lab's link proxy (pcap link type 228, raw IPv4) need nothing more: the
-- built-in IPv4 dissector hands protocols 200 and 0 to the dissectors here.
--
-- IP protocol 0: in the "ip.proto" table, number 0 belongs to the IPv6 hop-by-hop options header,
-- and IPv4 and IPv6 share that table. This script takes number 0 over and decides per packet: when
-- the header right before the payload is an IPv4 header, the payload is a Weftnet test message;
-- otherwise (IPv6) it is passed on unchanged to the hop-by-hop dissector that was registered
-- before. The preference "wefttest.ipv4_proto0" (Edit > Preferences > Protocols > WEFTTEST, or
-- -o wefttest.ipv4_proto0:FALSE) turns the takeover off, so that protocol 0 is always hop-by-hop.
--
-- The script never raises an error on bad input: lengths are checked before every read.

local WEFTRIP_PROTO = 200
local WEFTTEST_PROTO = 0
local RIP_HEADER_LEN = 4
local RIP_ENTRY_LEN = 12
local RIP_INFINITY = 16

---------------------------------------------------------------------------------------------------
-- Routing protocol messages (IP protocol 200)

local weftrip = Proto("weftrip", "Weftnet Routing Protocol")

local commands = { [1] = "Request", [2] = "Response" }

local rf = {
    command = ProtoField.uint16("weftrip.command", "Command", base.DEC, commands),
    count = ProtoField.uint16("weftrip.count", "Entry count", base.DEC),
    entry = ProtoField.none("weftrip.entry", "Entry"),
    cost = ProtoField.uint32("weftrip.entry.cost", "Cost", base.DEC),
    unreachable = ProtoField.bool("weftrip.entry.unreachable", "Unreachable"),
    prefix = ProtoField.ipv4("weftrip.entry.prefix", "Prefix"),
    mask = ProtoField.ipv4("weftrip.entry.mask", "Mask"),
    prefix_len = ProtoField.uint8("weftrip.entry.prefix_len", "Prefix length", base.DEC),
    network = ProtoField.string("weftrip.entry.network", "Network"),
    trailing = ProtoField.bytes("weftrip.trailing", "Trailing bytes"),
    truncated = ProtoField.bytes("weftrip.truncated_entry", "Truncated entry"),
}
weftrip.fields = { rf.command, rf.count, rf.entry, rf.cost, rf.unreachable, rf.prefix, rf.mask,
                   rf.prefix_len, rf.network, rf.trailing, rf.truncated }

local re = {
    short = ProtoExpert.new("weftrip.short", "Message shorter than its 4-byte header",
                            expert.group.MALFORMED, expert.severity.ERROR),
    count = ProtoExpert.new("weftrip.count_mismatch", "Entry count promises more entries than the message holds",
                            expert.group.MALFORMED, expert.severity.ERROR),
    trailing = ProtoExpert.new("weftrip.trailing_bytes", "Bytes after the last counted entry",
                               expert.group.MALFORMED, expert.severity.WARN),
    mask = ProtoExpert.new("weftrip.bad_mask", "Mask is not contiguous",
                           expert.group.MALFORMED, expert.severity.WARN),
    host_bits = ProtoExpert.new("weftrip.host_bits", "Address has bits set beyond the prefix length",
                                expert.group.PROTOCOL, expert.severity.NOTE),
    command = ProtoExpert.new("weftrip.unknown_command", "Unknown command",
                              expert.group.PROTOCOL, expert.severity.WARN),
    request_entries = ProtoExpert.new("weftrip.request_with_entries", "Request that carries entries",
                                      expert.group.PROTOCOL, expert.severity.WARN),
    cost = ProtoExpert.new("weftrip.cost_range", "Cost above infinity (16)",
                           expert.group.PROTOCOL, expert.severity.WARN),
    internal = ProtoExpert.new("weftrip.dissector_error", "Dissector error",
                               expert.group.MALFORMED, expert.severity.ERROR),
}
weftrip.experts = { re.short, re.count, re.trailing, re.mask, re.host_bits, re.command,
                    re.request_entries, re.cost, re.internal }

local function u32(tvb, off)
    return tvb:range(off, 4):uint()
end

local function dotted(v)
    return string.format("%d.%d.%d.%d", math.floor(v / 16777216) % 256, math.floor(v / 65536) % 256,
                         math.floor(v / 256) % 256, v % 256)
end

-- The prefix length of a mask read as the routers read it: the number of one bits from the top,
-- and whether every bit after them is zero. A mask that is not contiguous gives length 0 there.
local function mask_length(mask)
    local len, bit = 0, 2147483648
    while len < 32 and mask >= bit do
        mask = mask - bit
        len = len + 1
        bit = bit / 2
    end
    return len, mask == 0
end

-- The address with every bit beyond the prefix length cleared.
local function network_of(addr, len)
    if len == 0 then
        return 0
    end
    local block = 2 ^ (32 - len)
    return addr - addr % block
end

local function plural(n, word)
    return string.format("%d %s%s", n, word, n == 1 and "" or "s")
end

local function entries(n)
    return string.format("%d %s", n, n == 1 and "entry" or "entries")
end

local function dissect_entry(tvb, off, index, tree)
    local cost, addr, mask = u32(tvb, off), u32(tvb, off + 4), u32(tvb, off + 8)
    local len, contiguous = mask_length(mask)
    local summary
    if contiguous then
        summary = string.format("%s/%d", dotted(addr), len)
    else
        summary = string.format("%s mask %s", dotted(addr), dotted(mask))
    end
    local unreachable = cost >= RIP_INFINITY
    local sub = tree:add(rf.entry, tvb:range(off, RIP_ENTRY_LEN))
    sub:set_text(string.format("Entry %d: %s, cost %d%s", index, summary, cost,
                               unreachable and " (unreachable)" or ""))

    local cost_item = sub:add(rf.cost, tvb:range(off, 4))
    if cost == RIP_INFINITY then
        cost_item:append_text(" (unreachable)")
    elseif cost == 0 then
        cost_item:append_text(" (sender's own network)")
    elseif cost > RIP_INFINITY then
        cost_item:append_text(" (unreachable, above infinity)")
        cost_item:add_proto_expert_info(re.cost, string.format(
            "Cost %d is above infinity (16); the receiver skips the entry", cost))
    end
    sub:add(rf.unreachable, unreachable):set_generated()

    local prefix_item = sub:add(rf.prefix, tvb:range(off + 4, 4))
    local mask_item = sub:add(rf.mask, tvb:range(off + 8, 4))
    if contiguous then
        mask_item:append_text(string.format(" (/%d)", len))
        sub:add(rf.prefix_len, len):set_generated()
        sub:add(rf.network, summary):set_generated()
        if network_of(addr, len) ~= addr then
            prefix_item:add_proto_expert_info(re.host_bits, string.format(
                "Address %s has bits set beyond /%d (senders clear them; the receiver keeps them)",
                dotted(addr), len))
        end
    else
        mask_item:append_text(" (not contiguous)")
        mask_item:add_proto_expert_info(re.mask, string.format(
            "Mask %s is not contiguous; the receiver reads it as prefix length 0", dotted(mask)))
    end
    return cost, summary, contiguous
end

local function dissect_rip(tvb, pinfo, tree)
    local captured, length = tvb:len(), tvb:reported_len()
    pinfo.cols.protocol:set("WEFTRIP")
    local root = tree:add(weftrip, tvb:range(0, captured))
    -- A capture with a short snapshot length keeps only the start of the message: decode what
    -- is there and judge the lengths by the message's own length.
    local cut = captured < length
    if cut then
        root:append_text(string.format(" [capture holds %d of %d bytes]", captured, length))
    end

    if length < RIP_HEADER_LEN then
        root:add_proto_expert_info(re.short, string.format(
            "Message of %s is too short: the header needs %d", plural(length, "byte"), RIP_HEADER_LEN))
        pinfo.cols.info:set(string.format("Malformed routing message (%s)", plural(length, "byte")))
        return captured
    end
    if captured < RIP_HEADER_LEN then
        return captured
    end

    local command = tvb:range(0, 2):uint()
    local count = tvb:range(2, 2):uint()
    local name = commands[command] or string.format("Unknown command %d", command)
    local command_item = root:add(rf.command, tvb:range(0, 2))
    if not commands[command] then
        command_item:add_proto_expert_info(re.command, string.format(
            "Unknown command %d (1 is a request, 2 a response); the receiver ignores the message", command))
    end
    local count_item = root:add(rf.count, tvb:range(2, 2))

    local room = length - RIP_HEADER_LEN
    local present = math.floor(room / RIP_ENTRY_LEN)
    local decoded = math.min(count, present, math.floor((captured - RIP_HEADER_LEN) / RIP_ENTRY_LEN))
    local info = { name }
    if command == 1 and count == 0 then
        -- A request carries no entries; nothing more to say.
    else
        info[#info + 1] = entries(count)
    end

    local shown, bad_masks = {}, 0
    for i = 1, decoded do
        local cost, summary, contiguous = dissect_entry(tvb, RIP_HEADER_LEN + (i - 1) * RIP_ENTRY_LEN, i, root)
        if #shown < 4 then
            shown[#shown + 1] = string.format("%s=%d", summary, cost)
        end
        if not contiguous then
            bad_masks = bad_masks + 1
        end
    end
    if bad_masks > 0 then
        info[#info + 1] = "[mask not contiguous]"
    end
    if decoded > #shown then
        shown[#shown + 1] = "..."
    end

    local used = RIP_HEADER_LEN + decoded * RIP_ENTRY_LEN
    if cut then
        -- Whatever follows lies partly outside the capture.
    elseif count > present then
        local rest = length - used
        if rest > 0 then
            root:add(rf.truncated, tvb:range(used, rest))
        end
        count_item:add_proto_expert_info(re.count, string.format(
            "Entry count %d needs %d bytes of entries but %s follow the header; the receiver drops the whole message",
            count, count * RIP_ENTRY_LEN, plural(room, "byte")))
        info[#info + 1] = "[count beyond length]"
    elseif used < length then
        local rest = length - used
        local item = root:add(rf.trailing, tvb:range(used, rest))
        item:add_proto_expert_info(re.trailing, string.format(
            "%s after the %s that the count announces; the receiver ignores them",
            plural(rest, "byte"), entries(count)))
        info[#info + 1] = "[trailing bytes]"
    end

    if command == 1 and count > 0 then
        command_item:add_proto_expert_info(re.request_entries, string.format(
            "Request with %s; the receiver ignores it", entries(count)))
    end

    root:append_text(string.format(", %s, %s", name, entries(count)))
    local text = table.concat(info, ", ")
    if #shown > 0 then
        text = text .. ": " .. table.concat(shown, " ")
    end
    pinfo.cols.info:set(text)
    return captured
end

function weftrip.dissector(tvb, pinfo, tree)
    local ok, result = pcall(dissect_rip, tvb, pinfo, tree)
    if ok then
        return result
    end
    tree:add_proto_expert_info(re.internal, "Dissector error: " .. tostring(result))
    return tvb:len()
end

DissectorTable.get("ip.proto"):add(WEFTRIP_PROTO, weftrip)

---------------------------------------------------------------------------------------------------
-- Test messages (IP protocol 0)

local wefttest = Proto("wefttest", "Weftnet Test Message")

local tf = {
    text = ProtoField.string("wefttest.text", "Text"),
    length = ProtoField.uint16("wefttest.length", "Length", base.DEC),
}
wefttest.fields = { tf.text, tf.length }

local te = {
    empty = ProtoExpert.new("wefttest.empty", "Empty test message",
                            expert.group.PROTOCOL, expert.severity.NOTE),
    control = ProtoExpert.new("wefttest.escaped_bytes", "Test message with control bytes or bytes that are not UTF-8",
                              expert.group.PROTOCOL, expert.severity.NOTE),
}
wefttest.experts = { te.empty, te.control }

wefttest.prefs.ipv4_proto0 = Pref.bool("Take IP protocol 0 from IPv4 packets", true,
    "IP protocol 0 carries Weftnet test messages inside IPv4 packets. When set, IPv4 packets with " ..
    "protocol 0 are decoded as test messages and IPv6 hop-by-hop options still go to their own " ..
    "dissector; when cleared, protocol 0 is always IPv6 hop-by-hop options.")

local ip_proto_table = DissectorTable.get("ip.proto")
local hop_by_hop = ip_proto_table:get_dissector(WEFTTEST_PROTO)

-- Fields of the carrying header, read to tell an IPv4 carrier from an IPv6 one.
local ip_hdr_len = Field.new("ip.hdr_len")
local ip_proto = Field.new("ip.proto")
local ipv6_version = Field.new("ipv6.version")

-- Whether the payload in tvb was carried by an IPv4 header. Field offsets count from the start of
-- their data source, as tvb:offset() does, so an IPv4 header ends where this payload begins.
local function carried_by_ipv4(tvb)
    local start = tvb:offset()
    local found = false
    for _, fi in ipairs({ ip_hdr_len() }) do
        found = true
        if fi.offset + fi.value == start then
            return true
        end
    end
    -- A payload in a data source of its own (reassembled, for instance): IPv4 when no IPv6 header
    -- is in the packet at all.
    return found and ipv6_version() == nil and ip_proto() ~= nil
end

-- The text as a receiving router prints it: control bytes (0x00-0x1F other than tab, and 0x7F)
-- written as \xNN. Bytes that are not part of valid UTF-8 are written as \xNN too, so the field
-- always holds valid text. Returns the text and whether anything was escaped.
local function readable_text(raw)
    local out, escaped, i, n = {}, false, 1, #raw
    while i <= n do
        local b = raw:byte(i)
        local size = 0
        if b == 9 or (b >= 32 and b < 127) then
            size = 1
        elseif b >= 0xC2 and b <= 0xDF then
            size = 2
        elseif b >= 0xE0 and b <= 0xEF then
            size = 3
        elseif b >= 0xF0 and b <= 0xF4 then
            size = 4
        end
        local valid = size > 0 and i + size - 1 <= n
        for k = i + 1, i + size - 1 do
            local c = valid and raw:byte(k)
            if not c or c < 0x80 or c > 0xBF then
                valid = false
            end
        end
        if valid and size >= 3 then
            -- Overlong forms, surrogates and code points above U+10FFFF are not valid UTF-8.
            local second = raw:byte(i + 1)
            if (b == 0xE0 and second < 0xA0) or (b == 0xED and second > 0x9F) or
               (b == 0xF0 and second < 0x90) or (b == 0xF4 and second > 0x8F) then
                valid = false
            end
        end
        if valid then
            out[#out + 1] = raw:sub(i, i + size - 1)
            i = i + size
        else
            out[#out + 1] = string.format("\\x%02x", b)
            escaped = true
            i = i + 1
        end
    end
    return table.concat(out), escaped
end

local function dissect_test(tvb, pinfo, tree)
    local length = tvb:len()
    pinfo.cols.protocol:set("WEFTTEST")
    local root = tree:add(wefttest, tvb:range(0, length))
    root:add(tf.length, length):set_generated()
    if length == 0 then
        root:add(tf.text, ""):set_generated()
        root:add_proto_expert_info(te.empty, "Empty test message")
        pinfo.cols.info:set("Test message (empty)")
        return 0
    end
    local range = tvb:range(0, length)
    local text, escaped = readable_text(range:raw())
    local item = root:add(tf.text, range, text)
    if escaped then
        item:add_proto_expert_info(te.control,
            "Control bytes or bytes that are not UTF-8 in the text, shown as \\xNN")
    end
    root:append_text(string.format(", %s", plural(length, "byte")))
    pinfo.cols.info:set(string.format("Test message: \"%s\"", text))
    return length
end

function wefttest.dissector(tvb, pinfo, tree)
    if not wefttest.prefs.ipv4_proto0 or not carried_by_ipv4(tvb) then
        if hop_by_hop then
            return hop_by_hop:call(tvb, pinfo, tree)
        end
        return 0
    end
    return dissect_test(tvb, pinfo, tree)
end

ip_proto_table:add(WEFTTEST_PROTO, wefttest)

---------------------------------------------------------------------------------------------------
-- IPv4 packets carried in UDP datagrams (captures on the loopback interface)

local weftnet = Proto("weftnet", "Weftnet Link")

local lf = {
    length = ProtoField.uint16("weftnet.length", "IPv4 packet length", base.DEC),
}
weftnet.fields = { lf.length }

local ip_dissector = Dissector.get("ip")

-- Whether the whole buffer is one IPv4 packet as the routers send it: version 4, a header of at
-- least 20 bytes that fits, a total length equal to the buffer's length and a header checksum
-- that verifies (the ones'-complement sum of the header is 0xFFFF; a checksum field of 0x0000
-- counts only when it verifies, as the routers treat it).
local function is_ipv4_packet(tvb)
    local captured = tvb:len()
    if captured < 20 then
        return false
    end
    local first = tvb:range(0, 1):uint()
    local version, ihl = math.floor(first / 16), first % 16
    if version ~= 4 or ihl < 5 or ihl * 4 > captured then
        return false
    end
    -- The datagram's own length, also when the capture kept only its start.
    if tvb:range(2, 2):uint() ~= tvb:reported_len() then
        return false
    end
    local sum = 0
    for off = 0, ihl * 4 - 2, 2 do
        sum = sum + tvb:range(off, 2):uint()
    end
    while sum > 0xFFFF do
        sum = sum % 65536 + math.floor(sum / 65536)
    end
    return sum == 0xFFFF
end

local function dissect_link(tvb, pinfo, tree)
    local item = tree:add(weftnet, tvb:range(0, tvb:len()))
    item:append_text(string.format(", IPv4 packet of %s in a UDP datagram", plural(tvb:len(), "byte")))
    item:add(lf.length, tvb:len()):set_generated()
    return ip_dissector:call(tvb, pinfo, tree)
end

local function heuristic(tvb, pinfo, tree)
    if not is_ipv4_packet(tvb) then
        return false
    end
    dissect_link(tvb, pinfo, tree)
    return true
end

-- Chosen with "Decode As" (-d udp.port==PORT,weftnet): the payload is taken as IPv4 without the
-- checks of the heuristic; the IPv4 dissector flags what is wrong with it.
function weftnet.dissector(tvb, pinfo, tree)
    if tvb:len() == 0 then
        return 0
    end
    return dissect_link(tvb, pinfo, tree)
end

weftnet:register_heuristic("udp", heuristic)
DissectorTable.get("udp.port"):add_for_decode_as(weftnet)
