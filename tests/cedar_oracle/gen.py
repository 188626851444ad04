"""Random Cedar policies and requests for differential testing.

Each case is a request of our JSON authorization function; to_wasm() turns it
into the equivalent call of the reference engine.
"""
import json
import random

TYPES = ["User", "Group", "Doc", "Ns::Folder"]
IDS = ["a", "b", "c", ""]
ACTIONS = ["read", "write", "admin"]
ATTRS = ["n", "s", "flag", "tags", "owner", "rec", "m"]


class Gen:
    def __init__(self, rnd):
        self.r = rnd

    def pick(self, xs):
        return self.r.choice(xs)

    def uid(self):
        return (self.pick(TYPES), self.pick(IDS))

    def uid_text(self, u):
        return '%s::%s' % (u[0], json.dumps(u[1]))

    def action_text(self):
        return 'Action::%s' % json.dumps(self.pick(ACTIONS))

    # ---- expressions by type ----
    def long(self, d):
        r = self.r.random()
        if d <= 0 or r < 0.3:
            return self.pick(["0", "1", "-1", "7", "9223372036854775807", "-9223372036854775808",
                              "principal.n", "resource.n", "context.n"])
        op = self.pick(["+", "-", "*", "neg", "if"])
        if op == "neg":
            return "-(%s)" % self.long(d - 1)
        if op == "if":
            return "(if %s then %s else %s)" % (self.boolean(d - 1), self.long(d - 1), self.long(d - 1))
        return "(%s %s %s)" % (self.long(d - 1), op, self.long(d - 1))

    def string(self, d):
        if d <= 0 or self.r.random() < 0.6:
            return self.pick(['"x"', '"abc"', '""', '"a*c"', "principal.s", "resource.s", "context.s"])
        return "(if %s then %s else %s)" % (self.boolean(d - 1), self.string(d - 1), self.string(d - 1))

    def entity(self, d):
        r = self.r.random()
        if d <= 0 or r < 0.7:
            return self.pick(["principal", "resource", self.uid_text(self.uid()), "principal.owner",
                              "resource.owner"])
        return "(if %s then %s else %s)" % (self.boolean(d - 1), self.entity(d - 1), self.entity(d - 1))

    def set(self, d):
        r = self.r.random()
        if d <= 0 or r < 0.4:
            return self.pick(["principal.tags", "resource.tags", "context.tags", "[]", "[1, 2]", '["x"]'])
        kind = self.pick(["long", "string", "entity"])
        elems = [getattr(self, kind)(d - 1) for _ in range(self.r.randint(0, 3))]
        return "[%s]" % ", ".join(elems)

    def any(self, d):
        return getattr(self, self.pick(["long", "string", "entity", "set", "boolean"]))(d)

    def boolean(self, d):
        if d <= 0:
            return self.pick(["true", "false", "principal.flag", "context.flag", "resource.flag"])
        k = self.r.randint(0, 24)
        if k == 22:
            return "({x: %s, \"y z\": %s} %s)" % (self.long(d - 1), self.string(d - 1), self.pick(
                ["has x", "has \"y z\"", "has q", "== {x: 1, \"y z\": \"x\"}", ".x > 0"]))
        if k == 23:
            return "(%s %s)" % (self.pick(['"caf\\u{e9}"', '"\\t\\n\\\\"', '"a\\"b"', '"\\x41*"', 'context.s']),
                                self.pick(['like "caf*"', '== "caf\u00e9"', 'like "*\\\\*"', 'like "A\\**"', '== "a\\"b"']))
        if k == 24:
            return "(%s == %s)" % (self.pick(['Ns::Folder::"a"', 'User::"\\u{0}"', 'User::"a\\"q"']),
                                   self.entity(d - 1))
        if k == 0:
            return "(%s && %s)" % (self.boolean(d - 1), self.boolean(d - 1))
        if k == 1:
            return "(%s || %s)" % (self.boolean(d - 1), self.boolean(d - 1))
        if k == 2:
            return "!(%s)" % self.boolean(d - 1)
        if k == 3:
            return "(%s %s %s)" % (self.long(d - 1), self.pick(["<", "<=", ">", ">="]), self.long(d - 1))
        if k == 4:
            return "(%s %s %s)" % (self.any(d - 1), self.pick(["==", "!="]), self.any(d - 1))
        if k == 5:
            return "(%s in %s)" % (self.entity(d - 1), self.entity(d - 1))
        if k == 6:
            return "(%s in %s)" % (self.entity(d - 1), self.set(d - 1))
        if k == 7:
            return "(%s has %s)" % (self.pick(["principal", "resource", "context", "principal.rec"]),
                                    self.pick(ATTRS + ["rec.x", "rec.y.z"]))
        if k == 8:
            return "(%s like %s)" % (self.string(d - 1), self.pick(['"*"', '"a*"', '"*c"', '"a\\*c"', '"x"', '""']))
        if k == 9:
            return "%s.contains(%s)" % (self.set(d - 1), self.any(d - 1))
        if k == 10:
            return "%s.%s(%s)" % (self.set(d - 1), self.pick(["containsAll", "containsAny"]), self.set(d - 1))
        if k == 11:
            return "%s.isEmpty()" % self.set(d - 1)
        if k == 12:
            return "(%s is %s)" % (self.entity(d - 1), self.pick(TYPES))
        if k == 13:
            return "(%s is %s in %s)" % (self.entity(d - 1), self.pick(TYPES), self.entity(d - 1))
        if k == 14:
            return "(if %s then %s else %s)" % (self.boolean(d - 1), self.boolean(d - 1), self.boolean(d - 1))
        if k == 15:
            a, b = self.pick(["1.5", "-0.25", "100.0", "1.23456"]), self.pick(["1.5", "2.0", "-3.1"])
            return 'decimal("%s").%s(decimal("%s"))' % (
                a, self.pick(["lessThan", "lessThanOrEqual", "greaterThan", "greaterThanOrEqual"]), b)
        if k == 16:
            a = self.pick(["10.0.0.1", "127.0.0.1", "::1", "224.0.0.1", "10.1.0.0/16", "bad"])
            m = self.pick(["isIpv4()", "isIpv6()", "isLoopback()", "isMulticast()",
                           'isInRange(ip("10.0.0.0/8"))'])
            return 'ip("%s").%s' % (a, m)
        if k == 17:
            a = self.pick(["2024-10-15", "2024-10-15T11:35:00Z", "1970-01-01T00:00:00.001+0100"])
            dur = self.pick(["1d", "-2h30m", "1ms", "0s"])
            return 'datetime("%s").offset(duration("%s")) %s datetime("%s")' % (
                a, dur, self.pick(["<", "<=", ">", ">=", "=="]), a)
        if k == 18:
            return 'duration("%s").%s() %s %s' % (
                self.pick(["1d2h", "90m", "-3s", "1500ms"]),
                self.pick(["toMilliseconds", "toSeconds", "toMinutes", "toHours", "toDays"]),
                self.pick(["<", "==", ">"]), self.long(d - 1))
        if k == 19:
            return "(%s.%s == %s)" % (self.pick(["principal", "resource", "context"]), self.pick(ATTRS), self.any(d - 1))
        if k == 20:
            return "(principal.rec.x == %s)" % self.long(d - 1)
        return "(context.m.%s == %s)" % (self.pick(["x", "y"]), self.any(d - 1))

    # ---- policies ----
    def scope(self, var):
        k = self.r.randint(0, 6)
        if k <= 2:
            return var
        u = self.uid_text(self.uid())
        if k == 2:
            return "%s == %s" % (var, u)
        if k == 3:
            return "%s in %s" % (var, u)
        if k == 4:
            return "%s is %s" % (var, self.pick(TYPES))
        return "%s is %s in %s" % (var, self.pick(TYPES), u)

    def action_scope(self):
        k = self.r.randint(0, 3)
        if k == 0:
            return "action"
        if k == 1:
            return "action == %s" % self.action_text()
        if k == 2:
            return "action in %s" % self.action_text()
        return "action in [%s]" % ", ".join(self.action_text() for _ in range(self.r.randint(0, 2)))

    def policy(self):
        eff = self.pick(["permit", "permit", "forbid"])
        text = "%s(%s, %s, %s)" % (eff, self.scope("principal"), self.action_scope(), self.scope("resource"))
        for _ in range(self.r.randint(0, 2)):
            text += " %s { %s }" % (self.pick(["when", "when", "unless"]), self.boolean(self.r.randint(0, 3)))
        return text + ";"

    # ---- data ----
    def value(self, d=2):
        k = self.r.randint(0, 6 if d > 0 else 3)
        if k == 0:
            return self.pick([0, 1, -5, 4503599627370496])
        if k == 1:
            return self.pick(["x", "abc", "", "a*c"])
        if k == 2:
            return self.pick([True, False])
        if k == 3:
            return None
        if k == 4:
            return [self.value(d - 1) for _ in range(self.r.randint(0, 3))]
        return {self.pick(["x", "y", "z"]): self.value(d - 1) for _ in range(self.r.randint(0, 2))}

    def attrs(self):
        a = {}
        if self.r.random() < 0.7:
            a["n"] = self.pick([0, 3, -1, 4503599627370496])
        if self.r.random() < 0.7:
            a["s"] = self.pick(["abc", "x", "", "zzz"])
        if self.r.random() < 0.7:
            a["flag"] = self.pick([True, False])
        if self.r.random() < 0.6:
            a["tags"] = [self.pick([1, 2, "x"]) for _ in range(self.r.randint(0, 3))]
        if self.r.random() < 0.4:
            a["rec"] = {"x": self.pick([1, 2]), "y": {"z": True}} if self.r.random() < 0.5 else {"x": 1}
        if self.r.random() < 0.3:
            a["m"] = self.value()
        return a

    def parent_of(self, uid):
        # Mostly acyclic: parents rank above the child; now and then anything.
        rank = lambda u: (TYPES.index(u[0]), u[1])
        for _ in range(10):
            p = self.uid()
            if self.r.random() < 0.03 or rank(p) > rank(uid):
                return {"type": p[0], "id": p[1]}
        return {"type": "Ns::Folder", "id": "top"}

    def entity_obj(self, uid):
        return {"type": uid[0], "id": uid[1], "attrs": self.attrs(),
                "parents": [self.parent_of(uid) for _ in range(self.r.randint(0, 2))]}

    def case(self):
        pol = [{"id": "p%d" % i, "cedar": self.policy()} for i in range(self.r.randint(1, 6))]
        pu = (self.pick(TYPES), self.pick(["a", "b", "c"]))
        ru = (self.pick(TYPES), self.pick(["a", "b", "c"]))
        while ru == pu:
            ru = (self.pick(TYPES), self.pick(["a", "b", "c"]))
        seen = {pu, ru}
        ents = []
        for _ in range(self.r.randint(0, 4)):
            u = (self.pick(TYPES), self.pick(["a", "b", "c", "d"]))
            if u in seen:
                continue
            seen.add(u)
            ents.append(self.entity_obj(u))
        act = self.pick(ACTIONS)
        if act != "admin" and self.r.random() < 0.5:
            # Action groups: the request's action is a member of Action::"admin".
            ents.append({"type": "Action", "id": act, "attrs": {}, "parents": [{"type": "Action", "id": "admin"}]})
        ctx = {"n": self.pick([0, 2, -3]), "s": self.pick(["abc", "q"]), "flag": self.pick([True, False])}
        if self.r.random() < 0.5:
            ctx["tags"] = [1, "x"]
        if self.r.random() < 0.5:
            ctx["m"] = self.value()
        return {"policies": pol, "principal": self.entity_obj(pu), "resource": self.entity_obj(ru),
                "action": act, "context": ctx, "entities": ents}


def strip_nulls(v):
    if isinstance(v, list):
        return [strip_nulls(x) for x in v if x is not None]
    if isinstance(v, dict):
        return {k: strip_nulls(x) for k, x in v.items() if x is not None}
    return v


def to_wasm(case):
    """The same request as a call of the reference engine's isAuthorized."""
    def ent(e):
        return {"uid": {"type": e["type"], "id": e["id"]}, "attrs": strip_nulls(e.get("attrs", {})),
                "parents": [{"type": p["type"], "id": p["id"]} for p in e.get("parents", [])]}
    entities = [ent(case["principal"]), ent(case["resource"])] + [ent(e) for e in case["entities"]]
    return {"policies": {p["id"]: p["cedar"] for p in case["policies"]},
            "entities": entities,
            "principal": {"type": case["principal"]["type"], "id": case["principal"]["id"]},
            "action": {"type": "Action", "id": case["action"]},
            "resource": {"type": case["resource"]["type"], "id": case["resource"]["id"]},
            "context": strip_nulls(case["context"])}


def cases(n, seed):
    g = Gen(random.Random(seed))
    return [g.case() for _ in range(n)]


TOKEN_RE = None
POOL = ["(", ")", "{", "}", "[", "]", ",", ";", ".", "::", "==", "!=", "<", "<=", "&&", "||", "!", "-", "+",
        "*", "if", "then", "else", "in", "has", "like", "is", "true", '"s"', "1", "principal", "context", "when",
        "unless", "?principal", "?resource", "@a", '@a("x")', "permit", "forbid", 'Action::"x"', 'User::"x"',
        "9223372036854775808", '"\\q"', '"\\u{2a}"', "__cedar", "decimal", "ip", ".contains", ".foo", ":"]


def tokens(text):
    import re
    global TOKEN_RE
    if TOKEN_RE is None:
        TOKEN_RE = re.compile(r'"(?:[^"\\]|\\.)*"|::|==|!=|<=|>=|&&|\|\||[A-Za-z_][A-Za-z_0-9]*|[0-9]+|\S')
    return TOKEN_RE.findall(text)


def mutate(rnd, text):
    toks = tokens(text)
    for _ in range(rnd.randint(1, 2)):
        if not toks:
            break
        i = rnd.randrange(len(toks))
        k = rnd.randint(0, 3)
        if k == 0:
            del toks[i]
        elif k == 1:
            toks.insert(i, toks[i])
        elif k == 2 and i + 1 < len(toks):
            toks[i], toks[i + 1] = toks[i + 1], toks[i]
        else:
            toks[i] = rnd.choice(POOL)
    return " ".join(toks)


def syntax_cases(n, seed):
    rnd = random.Random(seed)
    g = Gen(rnd)
    out = []
    for _ in range(n):
        text = g.policy()
        out.append(text if rnd.random() < 0.1 else mutate(rnd, text))
    return out
