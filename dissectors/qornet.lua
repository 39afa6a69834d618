-- SPDX-License-Identifier: MIT
-- Wireshark dissector for the stand-in network library's protocol (EtherType
-- 0x88B5) between libQORnet.so and a card. Field names follow the keys of
-- cardsim --verbose (seq=, id=, uart=, n=, max=, address[index]=value).

local qornet = Proto("qornet", "Stand-in network library protocol")

local ops = { [1] = "Identify", [2] = "ReadParams", [3] = "WriteParams", [4] = "UartSend", [5] = "UartFetch" }
local statuses = {
    [0] = "done", [1] = "malformed request", [2] = "unknown parameter or index",
    [3] = "parameter is read-only", [4] = "value out of range", [5] = "no such UART",
    [6] = "UART output full", [7] = "unknown op", [8] = "settings could not be applied",
}

local f = qornet.fields
f.magic = ProtoField.uint8("qornet.magic", "Magic", base.HEX)
f.version = ProtoField.uint8("qornet.version", "Version", base.DEC)
f.op = ProtoField.uint8("qornet.op", "Op", base.HEX)
f.op_name = ProtoField.string("qornet.op_name", "Request")
f.reply = ProtoField.bool("qornet.reply", "Reply")
f.status = ProtoField.uint8("qornet.status", "Status", base.DEC, statuses)
f.seq = ProtoField.uint16("qornet.seq", "Sequence (seq)", base.DEC)
f.id = ProtoField.uint8("qornet.id", "Card ID (id)", base.DEC)
f.reserved = ProtoField.uint8("qornet.reserved", "Reserved", base.HEX)
f.length = ProtoField.uint16("qornet.length", "Payload length", base.DEC)
f.uarts = ProtoField.uint8("qornet.uarts", "UARTs", base.DEC)
f.param = ProtoField.none("qornet.param", "Parameter")
f.address = ProtoField.uint16("qornet.address", "Address", base.DEC)
f.index = ProtoField.uint16("qornet.index", "Index", base.DEC)
f.count = ProtoField.uint16("qornet.count", "Word count", base.DEC)
f.word = ProtoField.uint16("qornet.word", "Data word", base.DEC)
f.value = ProtoField.uint32("qornet.value", "Value", base.DEC)
f.uart = ProtoField.uint8("qornet.uart", "UART (uart)", base.DEC)
f.max = ProtoField.uint16("qornet.max", "Most bytes wanted (max)", base.DEC)
f.n = ProtoField.uint16("qornet.n", "Byte count (n)", base.DEC)
f.bytes = ProtoField.bytes("qornet.bytes", "Bytes")

local ef_short = ProtoExpert.new("qornet.short", "Payload length reaches beyond the frame",
    expert.group.MALFORMED, expert.severity.ERROR)
local ef_bad = ProtoExpert.new("qornet.bad", "Magic or version is wrong",
    expert.group.MALFORMED, expert.severity.ERROR)
local ef_status = ProtoExpert.new("qornet.error", "The card answered with an error",
    expert.group.RESPONSE_CODE, expert.severity.WARN)
qornet.experts = { ef_short, ef_bad, ef_status }

local function param_record(tree, tvb, o)
    local address = tvb:range(o, 2):le_uint()
    local index = tvb:range(o + 2, 2):le_uint()
    local count = tvb:range(o + 4, 2):le_uint()
    local w0 = tvb:range(o + 6, 2):le_uint()
    local w1 = tvb:range(o + 8, 2):le_uint()
    local value = count >= 2 and (w0 + w1 * 65536) or w0
    local t = tree:add(f.param, tvb:range(o, 14))
    t:set_text(string.format("%d[%d]=%d", address, index, value))
    t:add_le(f.address, tvb:range(o, 2))
    t:add_le(f.index, tvb:range(o + 2, 2))
    t:add_le(f.count, tvb:range(o + 4, 2))
    for w = 0, 3 do
        t:add_le(f.word, tvb:range(o + 6 + 2 * w, 2))
    end
    t:add(f.value, value):set_generated()
end

local function param_ref(tree, tvb, o)
    local t = tree:add(f.param, tvb:range(o, 6))
    t:set_text(string.format("%d[%d]", tvb:range(o, 2):le_uint(), tvb:range(o + 2, 2):le_uint()))
    t:add_le(f.address, tvb:range(o, 2))
    t:add_le(f.index, tvb:range(o + 2, 2))
    t:add_le(f.count, tvb:range(o + 4, 2))
end

function qornet.dissector(tvb, pinfo, root)
    -- tvb starts behind the Ethernet header (frame offset 14).
    if tvb:len() < 10 then
        return 0
    end
    pinfo.cols.protocol = "QORNET"
    local tree = root:add(qornet, tvb())
    local mi = tree:add(f.magic, tvb:range(0, 1))
    tree:add(f.version, tvb:range(1, 1))
    if tvb:range(0, 1):uint() ~= 0x51 or tvb:range(1, 1):uint() ~= 1 then
        mi:add_proto_expert_info(ef_bad)
    end
    local op_byte = tvb:range(2, 1):uint()
    local reply = op_byte >= 128
    local op = op_byte % 128
    tree:add(f.op, tvb:range(2, 1))
    tree:add(f.op_name, ops[op] or "unknown"):set_generated()
    tree:add(f.reply, reply):set_generated()
    local status = tvb:range(3, 1):uint()
    local si = tree:add(f.status, tvb:range(3, 1))
    if reply and status ~= 0 then
        si:add_proto_expert_info(ef_status)
    end
    local seq = tvb:range(4, 2):le_uint()
    tree:add_le(f.seq, tvb:range(4, 2))
    tree:add(f.id, tvb:range(6, 1))
    tree:add(f.reserved, tvb:range(7, 1))
    local length = tvb:range(8, 2):le_uint()
    local li = tree:add_le(f.length, tvb:range(8, 2))
    local p = 10
    if p + length > tvb:len() then
        li:add_proto_expert_info(ef_short)
        length = tvb:len() - p
    end

    if op == 1 and reply and length >= 1 then
        tree:add(f.uarts, tvb:range(p, 1))
    elseif op == 2 and not reply then
        for o = p, p + length - 6, 6 do
            param_ref(tree, tvb, o)
        end
    elseif (op == 2 and reply) or (op == 3 and not reply) then
        for o = p, p + length - 14, 14 do
            param_record(tree, tvb, o)
        end
    elseif op == 4 and not reply and length >= 2 then
        tree:add(f.uart, tvb:range(p, 1))
        tree:add(f.n, length - 2):set_generated()
        if length > 2 then
            tree:add(f.bytes, tvb:range(p + 2, length - 2))
        end
    elseif op == 5 and not reply and length >= 4 then
        tree:add(f.uart, tvb:range(p, 1))
        tree:add_le(f.max, tvb:range(p + 2, 2))
    elseif op == 5 and reply and length >= 2 then
        tree:add(f.uart, tvb:range(p, 1))
        tree:add(f.n, length - 2):set_generated()
        if length > 2 then
            tree:add(f.bytes, tvb:range(p + 2, length - 2))
        end
    end
    pinfo.cols.info = string.format("%s%s seq=%d id=%d%s", ops[op] or string.format("op 0x%02x", op),
        reply and " reply" or "", seq, tvb:range(6, 1):uint(),
        (reply and status ~= 0) and (": " .. (statuses[status] or status)) or "")
    return tvb:len()
end

DissectorTable.get("ethertype"):add(0x88B5, qornet)
