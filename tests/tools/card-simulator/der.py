"""Just enough DER to build PKCS#15 entries and to take certificates apart."""


def length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, value):
    return bytes([tag]) + length(len(value)) + bytes(value)


def seq(*parts):
    return tlv(0x30, b"".join(parts))


def integer(value):
    if value == 0:
        return tlv(0x02, b"\x00")
    body = value.to_bytes((value.bit_length() + 8) // 8, "big", signed=False)
    # keep one leading zero only where the top bit would read as a sign
    while len(body) > 1 and body[0] == 0 and body[1] < 0x80:
        body = body[1:]
    return tlv(0x02, body)


def octet_string(value):
    return tlv(0x04, value)


def utf8_string(text):
    return tlv(0x0C, text.encode("utf-8"))


def boolean(value):
    return tlv(0x01, b"\xff" if value else b"\x00")


def bit_string(unused_bits, value):
    return tlv(0x03, bytes([unused_bits]) + bytes(value))


def read_element(data, offset=0):
    """Returns (tag, header_length, value_length) of the element at offset; raises ValueError."""
    if offset + 2 > len(data):
        raise ValueError("truncated element")
    tag = data[offset]
    if tag & 0x1F == 0x1F:
        raise ValueError("multi-byte tags are not used here")
    first = data[offset + 1]
    if first < 0x80:
        header, size = 2, first
    else:
        count = first & 0x7F
        if count == 0 or count > 3 or offset + 2 + count > len(data):
            raise ValueError("bad length")
        size = int.from_bytes(data[offset + 2:offset + 2 + count], "big")
        header = 2 + count
    if offset + header + size > len(data):
        raise ValueError("element runs past its container")
    return tag, header, size


def children(data):
    """Splits the content of a constructed element into its raw child elements."""
    out = []
    offset = 0
    while offset < len(data):
        _, header, size = read_element(data, offset)
        out.append(bytes(data[offset:offset + header + size]))
        offset += header + size
    return out


def content(element):
    _, header, size = read_element(element)
    return element[header:header + size]


def tbs_parts(certificate):
    """serialNumber, issuer and subject of a certificate, each as it is encoded in it."""
    tbs = children(content(certificate))[0]
    parts = children(content(tbs))
    if parts and parts[0][0] == 0xA0:  # explicit version
        parts = parts[1:]
    if len(parts) < 5:
        raise ValueError("not an X.509 certificate")
    return parts[0], parts[2], parts[4]
