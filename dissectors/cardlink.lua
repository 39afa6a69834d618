-- SPDX-License-Identifier: MIT
-- Wireshark dissector for the serial card link protocol (EtherType 0xA55A)
-- spoken between liblinnet and serial cards. Field names follow the keys of
-- cardsim --verbose (port=, baud=, stop=, n=, status=, ...).
-- Use: wireshark -X lua_script:cardlink.lua, or copy into the personal plugins folder.

local cardlink = Proto("cardlink", "Serial card link")

local frame_kinds = { [0] = "DataFrame", [1] = "CommandFrame", [2] = "SendStatusFrame" }
local record_codes = {
    [0] = "CardStatus", [1] = "PortConfig", [2] = "PortInterval", [3] = "PortSend",
    [4] = "PortData", [5] = "StatusAck", [6] = "PortMode", [7] = "SendStatusList",
}
local checksum_states = { [0] = "Bad", [1] = "Good" }

local f = cardlink.fields
f.magic = ProtoField.uint16("cardlink.magic", "Magic", base.HEX)
f.sequence = ProtoField.uint16("cardlink.seq", "Sequence (seq)", base.DEC)
f.frame_kind = ProtoField.uint16("cardlink.frame_kind", "Frame kind", base.DEC, frame_kinds)
f.record_count = ProtoField.uint16("cardlink.record_count", "Record count", base.DEC)
f.reserved = ProtoField.bytes("cardlink.reserved", "Reserved")
f.header_checksum = ProtoField.uint16("cardlink.header_checksum", "Header checksum", base.HEX)
f.header_checksum_status = ProtoField.uint8("cardlink.header_checksum.status",
    "Header checksum status", base.DEC, checksum_states)

f.record = ProtoField.none("cardlink.record", "Record")
f.code = ProtoField.uint16("cardlink.code", "Code", base.DEC, record_codes)
f.data_length = ProtoField.uint16("cardlink.data_length", "Data length", base.DEC)
f.record_reserved = ProtoField.uint16("cardlink.record_reserved", "Reserved", base.HEX)
f.data_checksum = ProtoField.uint16("cardlink.data_checksum", "Data checksum", base.HEX)
f.data_checksum_status = ProtoField.uint8("cardlink.data_checksum.status",
    "Data checksum status", base.DEC, checksum_states)
f.data = ProtoField.bytes("cardlink.raw", "Raw record data")

-- Port commands
f.port = ProtoField.uint32("cardlink.port", "Port offset (port)", base.DEC)
f.mode = ProtoField.uint32("cardlink.mode", "Mode (mode)", base.DEC)
f.stop_bits = ProtoField.uint16("cardlink.stop", "Stop bits (stop)", base.DEC)
f.data_bits = ProtoField.uint16("cardlink.data", "Data bits (data)", base.DEC)
f.parity = ProtoField.uint16("cardlink.parity", "Parity (parity)", base.DEC)
f.baud = ProtoField.uint32("cardlink.baud", "Baud rate (baud)", base.DEC)
f.interval = ProtoField.uint32("cardlink.interval", "Interval (interval)", base.DEC)
f.byte_count = ProtoField.int16("cardlink.n", "Byte count (n)", base.DEC)
f.bytes = ProtoField.bytes("cardlink.bytes", "Bytes")

-- CardStatus
f.port_count = ProtoField.int32("cardlink.ports", "Port count (ports)", base.DEC)
f.info = ProtoField.uint32("cardlink.info", "Info word (info)", base.DEC)
f.port_state = ProtoField.none("cardlink.port_state", "Port")
f.send_status = ProtoField.uint32("cardlink.status", "Send status (status)", base.DEC)
f.tag = ProtoField.uint32("cardlink.tag", "Tag word (tag)", base.DEC)

-- SendStatusList
f.entry = ProtoField.none("cardlink.entry", "Entry")

local ef_bad_header = ProtoExpert.new("cardlink.header_checksum.bad", "Header checksum is wrong",
    expert.group.CHECKSUM, expert.severity.ERROR)
local ef_bad_data = ProtoExpert.new("cardlink.data_checksum.bad", "Data checksum is wrong",
    expert.group.CHECKSUM, expert.severity.ERROR)
local ef_short = ProtoExpert.new("cardlink.short", "Frame ends inside this field",
    expert.group.MALFORMED, expert.severity.ERROR)
local ef_bad_magic = ProtoExpert.new("cardlink.magic.bad", "Magic word is not 0x1234",
    expert.group.MALFORMED, expert.severity.ERROR)
cardlink.experts = { ef_bad_header, ef_bad_data, ef_short, ef_bad_magic }

local eth_dst = Field.new("eth.dst")
local eth_src = Field.new("eth.src")

local function le16(bytes, offset)
    return bytes:get_index(offset) + bytes:get_index(offset + 1) * 256
end

-- Sum of little-endian 16-bit words, wrapping at 16 bits.
local function word_sum(bytes, offset, words)
    local sum = 0
    for i = 0, words - 1 do
        sum = (sum + le16(bytes, offset + 2 * i)) % 65536
    end
    return sum
end

local function header_sum(tvb)
    local dst = eth_dst()
    local src = eth_src()
    if dst == nil or src == nil or tvb:len() < 16 then
        return nil
    end
    -- The checksum covers the 30 bytes before it, Ethernet addresses and type included.
    local b = ByteArray.new()
    b:append(dst.range:bytes())
    b:append(src.range:bytes())
    b:append(ByteArray.new("A55A"))
    b:append(tvb:range(0, 16):bytes())
    return word_sum(b, 0, 15)
end

-- Records the card sends are summed without an odd trailing byte; records the
-- library sends count it (the byte after the data).
local function from_card(code, kind)
    return code == 0 or code == 4 or code == 7 or kind == 2
end

local function data_sum(tvb, data_offset, length, include_odd)
    local words = include_odd and math.floor((length + 1) / 2) or math.floor(length / 2)
    local available = math.floor((tvb:len() - data_offset) / 2)
    if words > available then
        return nil
    end
    if words == 0 then
        return 0
    end
    return word_sum(tvb:range(data_offset, words * 2):bytes(), 0, words)
end

local function add_le(tree, field, tvb, offset, width)
    if offset + width > tvb:len() then
        tree:add_proto_expert_info(ef_short)
        return nil
    end
    local range = tvb:range(offset, width)
    tree:add_le(field, range)
    return range:le_uint()
end

-- Marks a checksum item good or bad against the sum worked out here.
local function mark_checksum(item, status_field, computed, stored, expert)
    local good = computed == stored
    item:add(status_field, good and 1 or 0):set_generated()
    if not good then
        item:append_text(string.format(" [incorrect, should be 0x%04x]", computed))
        item:add_proto_expert_info(expert)
    end
end

local function dissect_card_status(tree, tvb, d, length)
    local n = tvb:len() >= d + 4 and tvb:range(d, 4):le_int() or 0
    add_le(tree, f.port_count, tvb, d, 4)
    add_le(tree, f.info, tvb, d + 4, 4)
    add_le(tree, f.info, tvb, d + 8, 4)
    add_le(tree, f.info, tvb, d + 12, 4)
    for k = 0, 5 do
        if d + 136 + 4 * k + 4 > tvb:len() then
            break
        end
        local used = k < n and "" or " (unused)"
        local pt = tree:add(f.port_state, tvb:range(d + 136 + 4 * k, 4))
        pt:set_text(string.format("Port %d%s", k, used))
        pt:add(f.port, k):set_generated()
        add_le(pt, f.stop_bits, tvb, d + 28 + 2 * k, 2)
        add_le(pt, f.data_bits, tvb, d + 40 + 2 * k, 2)
        add_le(pt, f.parity, tvb, d + 52 + 2 * k, 2)
        add_le(pt, f.baud, tvb, d + 64 + 4 * k, 4)
        add_le(pt, f.interval, tvb, d + 88 + 4 * k, 4)
        add_le(pt, f.send_status, tvb, d + 136 + 4 * k, 4)
    end
    add_le(tree, f.tag, tvb, d + 160, 4)
    add_le(tree, f.tag, tvb, d + 164, 4)
end

local function dissect_record_data(tree, tvb, code, kind, d, length)
    if code == 0 then
        dissect_card_status(tree, tvb, d, length)
    elseif code == 1 then
        add_le(tree, f.port, tvb, d, 2)
        add_le(tree, f.stop_bits, tvb, d + 2, 2)
        add_le(tree, f.data_bits, tvb, d + 4, 2)
        add_le(tree, f.parity, tvb, d + 6, 2)
        add_le(tree, f.baud, tvb, d + 8, 4)
    elseif code == 2 then
        add_le(tree, f.port, tvb, d, 4)
        add_le(tree, f.interval, tvb, d + 4, 4)
    elseif code == 3 or code == 4 then
        add_le(tree, f.port, tvb, d, 2)
        local n = add_le(tree, f.byte_count, tvb, d + 2, 2)
        if n ~= nil then
            if n >= 32768 then
                n = n - 65536
            end
            if n > 0 and d + 4 + n <= tvb:len() then
                tree:add(f.bytes, tvb:range(d + 4, n))
            elseif n > 0 then
                tree:add_proto_expert_info(ef_short)
            end
        end
    elseif code == 6 then
        add_le(tree, f.port, tvb, d, 4)
        add_le(tree, f.mode, tvb, d + 4, 4)
    elseif length > 0 then
        local avail = math.min(length, tvb:len() - d)
        if avail > 0 then
            tree:add(f.data, tvb:range(d, avail))
        end
    end
end

function cardlink.dissector(tvb, pinfo, root)
    -- tvb starts behind the Ethernet header: frame offset 14 is tvb offset 0.
    if tvb:len() < 18 then
        return 0
    end
    pinfo.cols.protocol = "CARDLINK"
    local tree = root:add(cardlink, tvb())
    local magic = tvb:range(0, 2):le_uint()
    local mi = tree:add_le(f.magic, tvb:range(0, 2))
    if magic ~= 0x1234 then
        mi:add_proto_expert_info(ef_bad_magic)
    end
    tree:add_le(f.sequence, tvb:range(2, 2))
    local kind = tvb:range(4, 2):le_uint()
    tree:add_le(f.frame_kind, tvb:range(4, 2))
    local count = tvb:range(6, 2):le_uint()
    tree:add_le(f.record_count, tvb:range(6, 2))
    tree:add(f.reserved, tvb:range(8, 8))
    local stored = tvb:range(16, 2):le_uint()
    local hi = tree:add_le(f.header_checksum, tvb:range(16, 2))
    local computed = header_sum(tvb)
    if computed ~= nil then
        mark_checksum(hi, f.header_checksum_status, computed, stored, ef_bad_header)
    end

    local names = {}
    local offset = 18 -- frame offset 32
    local records = kind == 2 and 1 or count
    for i = 1, records do
        if offset + 8 > tvb:len() then
            break
        end
        local code = tvb:range(offset, 2):le_uint()
        local length = tvb:range(offset + 2, 2):le_uint()
        local rt = tree:add(f.record, tvb:range(offset, math.min(8 + length, tvb:len() - offset)))
        rt:set_text(string.format("Record: %s", record_codes[code] or ("raw code " .. code)))
        rt:add_le(f.code, tvb:range(offset, 2))
        rt:add_le(f.data_length, tvb:range(offset + 2, 2))
        rt:add_le(f.record_reserved, tvb:range(offset + 4, 2))
        local ci = rt:add_le(f.data_checksum, tvb:range(offset + 6, 2))
        names[#names + 1] = record_codes[code] or ("raw " .. code)
        if kind == 2 then
            -- A send status list: the record count is the number of entries.
            for e = 0, count - 1 do
                local eo = offset + 8 + 8 * e
                if eo + 8 > tvb:len() then
                    rt:add_proto_expert_info(ef_short)
                    break
                end
                local et = rt:add(f.entry, tvb:range(eo, 8))
                et:set_text(string.format("Entry %d: port %d, send status %d", e,
                    tvb:range(eo, 4):le_uint(), tvb:range(eo + 4, 4):le_uint()))
                et:add_le(f.port, tvb:range(eo, 4))
                et:add_le(f.send_status, tvb:range(eo + 4, 4))
            end
            break
        end
        local sum = data_sum(tvb, offset + 8, length, not from_card(code, kind))
        local stored_sum = tvb:range(offset + 6, 2):le_uint()
        if sum == nil then
            rt:add_proto_expert_info(ef_short)
        else
            mark_checksum(ci, f.data_checksum_status, sum, stored_sum, ef_bad_data)
        end
        dissect_record_data(rt, tvb, code, kind, offset + 8, length)
        offset = offset + 8 + length
    end
    pinfo.cols.info = string.format("%s seq=%d %s", frame_kinds[kind] or ("kind " .. kind),
        tvb:range(2, 2):le_uint(), table.concat(names, ", "))
    return tvb:len()
end

DissectorTable.get("ethertype"):add(0xA55A, cardlink)
