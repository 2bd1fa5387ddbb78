"""A decoder of the values a scan leaves in a vault, written from
docs/RECORD.md alone: the members, their order and types come from the
document's member table, the text form from its escaping table, the vault
keys from its key table and the hash from its steps. It refuses any value
that departs from the document, and writes each record again in the
document's text form so that a test can compare it byte for byte."""
import json
import re

from doc_server import table_rows

MASK32 = 0xFFFFFFFF


def stable_hash(text):
    """The stable hash of an item key, step by step as the document says."""
    data = text.encode("utf-16-le")
    units = [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]
    if not units:
        return 371857150
    h1 = h2 = 5381
    for i, u in enumerate(units):
        if u == 0:
            break
        if i % 2 == 0:
            h1 = ((h1 * 33) & MASK32) ^ u
        else:
            h2 = ((h2 * 33) & MASK32) ^ u
    raw = (h1 + h2 * 1566083941) & MASK32
    if raw >= 1 << 31:
        raw -= 1 << 32
    return 0 if raw == -(1 << 31) else abs(raw)


class RecordFormat:
    def __init__(self, text):
        self.text = text
        header, rows = table_rows(text, "Position")
        assert header == ["Position", "Member", "JSON type", "Written when", "Value from a scan"], header
        self.members = []  # (position, name, JSON type)
        for pos, member, jtype, *_ in rows:
            self.members.append((int(pos), re.fullmatch(r'"(\w+)"', member).group(1), jtype))
        self.position = {name: pos for pos, name, _ in self.members}
        self.type = {name: jtype for _, name, jtype in self.members}
        self.escapes, self.low_upper = self._escapes()
        self.key_forms = self._key_forms()
        self.worked = [(json.loads(f'"{t}"'), int(v)) for t, v in
                       re.findall(r'"([^"]*)"(?: \([^)]*\))? (\d+)', text[text.index("Worked values:"):].split("\n\n")[0])]

    def _escapes(self):
        header, rows = table_rows(self.text, "Byte")
        assert header == ["Byte", "Written as"], header
        esc, low_upper = {}, None
        for byte_cell, written in rows:
            chars = re.findall(r"`([^`]+)`", byte_cell)
            hexes = re.findall(r"0x([0-9A-F]{2})", byte_cell)
            outs = re.findall(r"`([^`]+)`", written)
            if len(chars) == 1 and len(chars[0]) == 1 and len(outs) == 1:
                esc[chars[0]] = outs[0]
            elif hexes and len(hexes) == len(outs) and not chars:
                for h, o in zip(hexes, outs):
                    esc[chr(int(h, 16))] = o
            elif "below 0x20" in byte_cell and "\\u00XX" in written:
                low_upper = "upper-case" in written
        assert low_upper is not None, "no rule for the other control bytes"
        return esc, low_upper

    def _key_forms(self):
        """Kind ("record" or "correction") -> regex with the groups user and
        hash, from the vault key table."""
        _, rows = table_rows(self.text[self.text.index("### Vault keys"):], "Key")
        forms = {}
        for kind, form, _ in rows:
            parts = [p.strip() for p in form.split("+")]
            rx = ""
            for p in parts:
                if p.startswith('"'):
                    rx += re.escape(p.strip('"'))
                elif p == "user id":
                    rx += "(?P<user>.*)"
                elif p == "hash":
                    rx += r"(?P<hash>0|[1-9][0-9]{0,9})"
                else:
                    raise AssertionError(f"unknown part {p!r} of {form!r}")
            forms[kind.split()[0]] = re.compile(rx + r"\Z", re.S)
        return forms

    # ---- values ---------------------------------------------------------

    def classify(self, vault_key):
        """(kind, user id, hash) of a vault key, or None."""
        for kind, rx in self.key_forms.items():
            m = rx.match(vault_key)
            if m:
                return kind, m.group("user"), int(m.group("hash"))
        return None

    def decode(self, value):
        """A record's members in order, as a list of (name, value); raises
        on anything the document does not allow."""
        def pairs(items):
            names = [k for k, _ in items]
            if len(set(names)) != len(names):
                raise ValueError(f"a member written twice: {names}")
            return items

        def no_constant(name):
            raise ValueError(f"{name} is not standard JSON")

        rec = json.loads(value, object_pairs_hook=pairs, parse_constant=no_constant)
        if not isinstance(rec, list):
            raise ValueError("the record is not a JSON object")
        last = 0
        for name, v in rec:
            if name not in self.position:
                raise ValueError(f"member {name!r} is not in the record table")
            if self.position[name] <= last:
                raise ValueError(f"member {name!r} out of order")
            last = self.position[name]
            self.check_type(name, v)
        return rec

    def check_type(self, name, v):
        t = self.type[name]
        if t == "string":
            ok = isinstance(v, str)
        elif t.startswith("integer"):
            ok = isinstance(v, int) and not isinstance(v, bool) and v >= 0
            if "32-bit" in t:
                ok = ok and v < 1 << 31
            elif "64-bit" in t:
                ok = ok and v < 1 << 63
        elif t == "true or false":
            ok = isinstance(v, bool)
        else:
            raise AssertionError(f"unknown JSON type {t!r}")
        if not ok:
            raise ValueError(f"{name}: {v!r} is not {t}")

    def encode_text(self, s):
        out = ['"']
        for ch in s:
            if ch in self.escapes:
                out.append(self.escapes[ch])
            elif ord(ch) < 0x20:
                out.append("\\u%04X" % ord(ch) if self.low_upper else "\\u%04x" % ord(ch))
            else:
                out.append(ch)
        out.append('"')
        return "".join(out)

    def encode(self, rec):
        """The record's text in the document's compact form."""
        parts = []
        for name, v in rec:
            if isinstance(v, bool):
                val = "true" if v else "false"
            elif isinstance(v, int):
                val = str(v)
            else:
                val = self.encode_text(v)
            parts.append(self.encode_text(name) + ":" + val)
        return "{" + ",".join(parts) + "}"


def decode_vault(fmt, rows):
    """Every (key, value) of a vault: {user: {"records": {item key: record
    dict}, "corrections": {hash: IMDb id}}}, with every rule of the document
    checked; raises on a value or key it does not describe."""
    users = {}
    for key, value in rows:
        kind, user, h = fmt.classify(key) or (None, None, None)
        if kind is None:
            raise ValueError(f"vault key {key!r} has no documented form")
        mine = users.setdefault(user, {"records": {}, "corrections": {}})
        if kind == "correction":
            if not value:
                raise ValueError(f"empty correction under {key!r}")
            mine["corrections"][h] = value
            continue
        rec = fmt.decode(value)
        if fmt.encode(rec) != value:
            raise ValueError(f"not in the document's text form:\n{value}\n{fmt.encode(rec)}")
        d = dict(rec)
        if "Key" not in d:
            raise ValueError(f"record without its Key under {key!r}")
        if stable_hash(d["Key"]) != h:
            raise ValueError(f"{d['Key']!r} does not hash to {h}")
        mine["records"][d["Key"]] = d
    return users
