"""cedar_authorize, cedar_validate and cedar_validate_with_schema end to end
through the module: request defaults, value conversion, policy ids, the
output's shape, every input error, and the validation results."""

import concurrent.futures
import inspect
import json

import pytest

PERMIT_ALL = "permit(principal, action, resource);"
FORBID_ALL = "forbid(principal, action, resource);"


def authorize(lib, request):
    """Calls cedar_authorize with a request given as an object or as raw text."""
    text = request if isinstance(request, str) else json.dumps(request)
    return json.loads(lib.cedar_authorize(text))


def determining_ids(result):
    return sorted(result["determining_policies"])


def when(cond, pid="x"):
    return {"id": pid, "cedar": "permit(principal, action, resource) when { %s };" % cond}


# ---------------------------------------------------------------- signatures

@pytest.mark.parametrize("name, signature, kwargs", [
    ("cedar_authorize", "(request_json)", {"request_json": "{}"}),
    ("cedar_validate", "(policy_text)", {"policy_text": ""}),
    ("cedar_validate_with_schema", "(policy_text, schema_text)", {"policy_text": "", "schema_text": ""}),
])
def test_docstring_carries_text_signature(lib, name, signature, kwargs):
    fn = getattr(lib, name)
    # The docstring's first line is "name(args)\n--\n\n": CPython moves it into
    # __text_signature__ and leaves the prose in __doc__.
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ and not fn.__doc__.startswith(name)
    assert isinstance(fn(**kwargs), str)


@pytest.mark.parametrize("call, argument", [
    (lambda lib: lib.cedar_authorize(5), "request_json"),
    (lambda lib: lib.cedar_authorize(None), "request_json"),
    (lambda lib: lib.cedar_authorize(b"{}"), "request_json"),
    (lambda lib: lib.cedar_validate(["permit"]), "policy_text"),
    (lambda lib: lib.cedar_validate_with_schema(1, ""), "policy_text"),
    (lambda lib: lib.cedar_validate_with_schema("", None), "schema_text"),
    (lambda lib: lib.cedar_validate_with_schema(policy_text="", schema_text=b""), "schema_text"),
])
def test_non_str_argument_is_type_error_naming_it(lib, call, argument):
    with pytest.raises(TypeError, match=argument):
        call(lib)


# ---------------------------------------------------------------- defaults

EMPTY_RESULT = {"decision": "deny", "determining_policies": [], "determining": [], "errors": []}


@pytest.mark.parametrize("text", ["{}", "[]", "3", '"x"', "null", "true", '{"policies": []}',
                                  '{"policies": {"id": "p", "cedar": "permit(principal, action, resource);"}}'])
def test_no_policy_is_deny_with_empty_lists(lib, text):
    assert authorize(lib, text) == EMPTY_RESULT


DEFAULT_SCOPE = ('permit(principal == Engine::"engine", action == Action::"UnknownRequest", '
                 'resource == Request::"UnknownRequest");')


@pytest.mark.parametrize("members", [
    {},
    {"principal": 3, "resource": [], "action": {"id": "read"}, "context": [1, 2], "entities": {"a": 1}},
    {"principal": {"type": 5, "id": 7}, "resource": {"type": None, "id": ""}, "action": None, "context": "x",
     "entities": []},
    {"principal": {}, "resource": {"attrs": 5, "parents": {}}, "context": None, "entities": None},
])
def test_absent_or_wrong_kind_members_take_the_defaults(lib, members):
    res = authorize(lib, dict(members, policies=[{"id": "d", "cedar": DEFAULT_SCOPE}]))
    assert res["decision"] == "allow" and res["determining_policies"] == ["d"], res


@pytest.mark.parametrize("principal, resource, uids", [
    ({"type": "User"}, {"type": "Doc"}, ('User::"engine"', 'Doc::"UnknownRequest"')),
    ({"type": "User", "id": ""}, {"type": "Doc", "id": ""}, ('User::"engine"', 'Doc::"UnknownRequest"')),
    ({"id": "bob"}, {"id": "d1"}, ('Engine::"bob"', 'Request::"d1"')),
    ({"type": "Ns::User", "id": "a b"}, {"type": "A::B::C", "id": "\u00e9"}, ('Ns::User::"a b"', 'A::B::C::"\u00e9"')),
    ({"type": " Ns :: User ", "id": "x"}, {"type": "Doc", "id": "y"}, ('Ns::User::"x"', 'Doc::"y"')),
])
def test_principal_and_resource_uids(lib, principal, resource, uids):
    pol = "permit(principal == %s, action, resource == %s);" % uids
    res = authorize(lib, {"policies": [{"id": "p", "cedar": pol}], "principal": principal, "resource": resource})
    assert res["decision"] == "allow", res


@pytest.mark.parametrize("action, uid", [
    ("read", 'Action::"read"'),
    ("", 'Action::""'),  # an empty action id is used unchanged
    ({"id": "read"}, 'Action::"UnknownRequest"'),
    (7, 'Action::"UnknownRequest"'),
])
def test_action_uid(lib, action, uid):
    pol = "permit(principal, action == %s, resource);" % uid
    res = authorize(lib, {"policies": [{"id": "p", "cedar": pol}], "action": action})
    assert res["decision"] == "allow", res


# ---------------------------------------------------------------- value conversion

# (JSON text of the value, the Cedar expression it must equal)
CONVERSIONS = [
    ("true", "true"),
    ("false", "false"),
    ("5", "5"),
    ("-7", "-7"),
    ("9223372036854775807", "9223372036854775807"),
    ("-9223372036854775808", "-9223372036854775808"),
    ("9223372036854775808", '"9223372036854775808"'),
    ("18446744073709551615", '"18446744073709551615"'),
    ("18446744073709551616", '"1.8446744073709552e19"'),
    ("-9223372036854775809", '"-9.223372036854776e18"'),
    ("1.5", '"1.5"'),
    ("1E2", '"100.0"'),
    ("5.0", '"5.0"'),
    ("-0.0", '"-0.0"'),
    ("0.1", '"0.1"'),
    ("1e300", '"1e300"'),
    ('"caf\\u00e9"', '"caf\u00e9"'),
    ('""', '""'),
    ("[1, null, 2]", "[1, 2]"),
    ("[[null], []]", "[[], []]"),
    ('{"x": null, "y": 1, "z": {"w": null}}', '{y: 1, z: {}}'),
    ('[1.5, "1.5"]', '["1.5"]'),
    # No entity or extension escapes: such objects stay records.
    ('{"__entity": {"type": "A", "id": "b"}}', '{"__entity": {"type": "A", "id": "b"}}'),
    ('{"__extn": {"fn": "ip", "arg": "10.0.0.1"}}', '{"__extn": {"fn": "ip", "arg": "10.0.0.1"}}'),
]


@pytest.mark.parametrize("where", ["principal", "resource", "context", "supporting"])
@pytest.mark.parametrize("value, expr", CONVERSIONS)
def test_json_values_become_cedar_values(lib, where, value, expr):
    if where == "context":
        request = '{"context": {"v": %s}}' % value
        subject = "context.v"
    elif where == "supporting":
        request = '{"entities": [{"type": "Doc", "id": "d", "attrs": {"v": %s}}]}' % value
        subject = 'Doc::"d".v'
    else:
        request = '{"%s": {"attrs": {"v": %s}}}' % (where, value)
        subject = where + ".v"
    request = request[:-1] + ', "policies": %s}' % json.dumps([when("%s == %s" % (subject, expr))])
    res = authorize(lib, request)
    assert res["decision"] == "allow" and res["errors"] == [], res


def test_long_attributes_are_numbers_not_strings(lib):
    res = authorize(lib, {"principal": {"attrs": {"n": 5, "big": 9223372036854775808}},
                          "policies": [when("principal.n + 1 == 6", "long"), when("principal.big + 1 == 0", "str")]})
    assert res["determining_policies"] == ["long"]
    assert len(res["errors"]) == 1 and "str" in res["errors"][0]


@pytest.mark.parametrize("request_", [
    '{"principal": {"attrs": {"a": null}}}',
    '{"resource": {"attrs": {"a": null}}}',
    '{"context": {"a": null}}',
])
def test_null_members_are_left_out(lib, request_):
    doc = json.loads(request_)
    doc["policies"] = [when("!(principal has a) && !(resource has a) && !(context has a) && context == {}")]
    assert authorize(lib, doc)["decision"] == "allow"


def test_duplicate_context_keys_keep_the_last(lib):
    text = '{"context": {"a": 1, "a": "x"}, "policies": [%s]}' % json.dumps(when('context.a == "x"'))
    assert authorize(lib, text)["decision"] == "allow"


# ---------------------------------------------------------------- policy ids

@pytest.mark.parametrize("policies, decision, ids", [
    ([{"id": "allow-all", "cedar": PERMIT_ALL}], "allow", ["allow-all"]),
    ([{"id": "p", "cedar": PERMIT_ALL + "\n" + PERMIT_ALL}], "allow", ["p#0", "p#1"]),
    ([{"id": "deny", "cedar": PERMIT_ALL + FORBID_ALL + FORBID_ALL}], "deny", ["deny#1", "deny#2"]),
    ([{"id": "", "cedar": PERMIT_ALL}], "allow", [""]),
    ([{"cedar": PERMIT_ALL}], "allow", ["policy"]),
    ([{"id": 5, "cedar": PERMIT_ALL}], "allow", ["policy"]),
    ([5, "x", None, {"id": "p"}, {"id": "q", "cedar": ""}, {"id": "r", "cedar": " // a comment\n"},
      {"id": "s", "cedar": 7}], "deny", []),
    # Templates are neither counted nor added.
    ([{"id": "t", "cedar": "permit(principal == ?principal, action, resource);" + PERMIT_ALL}], "allow", ["t"]),
    ([{"id": "t", "cedar": "permit(principal == ?principal, action, resource);"}], "deny", []),
    ([{"id": "t", "cedar": PERMIT_ALL + "forbid(principal, action, resource in ?resource);" + PERMIT_ALL}],
     "allow", ["t#0", "t#1"]),
    # A one-statement entry and a multi-statement one with the same id do not clash.
    ([{"id": "d", "cedar": PERMIT_ALL}, {"id": "d", "cedar": PERMIT_ALL + PERMIT_ALL}], "allow", ["d", "d#0", "d#1"]),
])
def test_policy_ids(lib, policies, decision, ids):
    res = authorize(lib, {"policies": policies})
    assert res["decision"] == decision
    assert determining_ids(res) == ids
    assert res["errors"] == []


def test_output_members_in_order_and_compact(lib):
    out = lib.cedar_authorize(json.dumps({"policies": [{"id": "a", "cedar": "permit(principal,action,resource);"}]}))
    assert out == ('{"decision":"allow","determining_policies":["a"],'
                   '"determining":[{"id":"a","cedar":"permit(principal,action,resource);"}],"errors":[]}')


def test_odd_ids_and_texts_survive_the_output(lib):
    pid = 'id \u0001 "quoted" \\ \U0001F600'
    text = 'permit(principal == User::"a\\0b", action, resource) when { "\t\u00e9" == "\\u{9}\u00e9" };'
    res = authorize(lib, {"policies": [{"id": pid, "cedar": text}], "principal": {"type": "User", "id": "a\u0000b"}})
    assert res["determining"] == [{"id": pid, "cedar": text}]
    res = authorize(lib, {"policies": [when("principal.q", pid)], "principal": {"id": "\u0000"}})
    assert len(res["errors"]) == 1 and pid in res["errors"][0]


@pytest.mark.parametrize("annotations, detail", [
    ("", {}),
    ('@capability("files.read") @advice("ask first") @id("R-1")',
     {"capability": "files.read", "advice": "ask first", "rule_id": "R-1"}),
    # The member order is fixed whatever the order in the text.
    ('@id("R-2") @advice("a") @other("o") @capability("c")', {"capability": "c", "advice": "a", "rule_id": "R-2"}),
    ('@advice("only")', {"advice": "only"}),
    ('@advice("say \\"hi\\"\\t\\u{e9}")', {"advice": 'say "hi"\t\u00e9'}),
    ('@id("")', {"rule_id": ""}),
    ("@capability", {"capability": ""}),
    ('@Capability("x") @rule_id("y")', {}),
])
def test_annotation_detail(lib, annotations, detail):
    text = annotations + ("\n" if annotations else "") + PERMIT_ALL
    out = lib.cedar_authorize(json.dumps({"policies": [{"id": "p", "cedar": text}]}))
    entry = json.loads(out, object_pairs_hook=list)[2][1][0]
    assert entry == [("id", "p")] + list(detail.items()) + [("cedar", text)]


def test_determining_lists_agree_and_carry_each_statements_own_text(lib):
    texts = ['@capability("a") permit(principal, action, resource);',
             'permit(principal, action, resource) when { true };',
             'permit(principal, action, resource) unless { false };']
    res = authorize(lib, {"policies": [{"id": "p", "cedar": "\n\n".join(texts)}, {"id": "q", "cedar": PERMIT_ALL}]})
    assert res["decision"] == "allow"
    assert determining_ids(res) == ["p#0", "p#1", "p#2", "q"]
    assert [d["id"] for d in res["determining"]] == res["determining_policies"]
    by_id = {d["id"]: d["cedar"] for d in res["determining"]}
    assert by_id == {"p#0": texts[0], "p#1": texts[1], "p#2": texts[2], "q": PERMIT_ALL}


# ---------------------------------------------------------------- evaluation errors

@pytest.mark.parametrize("policies, decision, ids, erroring", [
    ([when("principal.missing", "e")], "deny", [], ["e"]),
    ([when("principal.missing", "e"), {"id": "ok", "cedar": PERMIT_ALL}], "allow", ["ok"], ["e"]),
    # A forbid whose condition fails is left aside: the permit wins.
    ([{"id": "f", "cedar": "forbid(principal, action, resource) when { 1 + context.s > 0 };"},
      {"id": "ok", "cedar": PERMIT_ALL}], "allow", ["ok"], ["f"]),
    ([when("9223372036854775807 + 1 > 0", "ovf"), when('resource.n == 1', "miss")], "deny", [], ["miss", "ovf"]),
])
def test_evaluation_errors_are_reported_not_raised(lib, policies, decision, ids, erroring):
    res = authorize(lib, {"policies": policies, "context": {"s": "text"}})
    assert res["decision"] == decision
    assert determining_ids(res) == ids
    assert len(res["errors"]) == len(erroring)
    for pid in erroring:
        assert sum("`%s`" % pid in e for e in res["errors"]) == 1, res["errors"]


# ---------------------------------------------------------------- entities

def test_parents_are_closed_transitively(lib):
    res = authorize(lib, {
        "principal": {"type": "User", "id": "u", "parents": [{"type": "Group", "id": "g"}, {"type": "Group", "id": "g"}]},
        "resource": {"type": "Doc", "id": "d", "parents": [{"type": "Folder", "id": ""}]},
        "entities": [{"type": "Group", "id": "g", "parents": [{"type": "Group", "id": "top"}]},
                     {"type": "Group", "id": "top", "attrs": {"level": 3}}],
        "policies": [{"id": "p", "cedar": 'permit(principal in Group::"top", action, resource in Folder::"") '
                                          'when { Group::"top".level == 3 };'}],
    })
    assert res["decision"] == "allow", res


SELF = {"type": "User", "id": "a", "attrs": {"n": 1}, "parents": [{"type": "G", "id": "g"}]}


@pytest.mark.parametrize("resource, entities, outcome", [
    (SELF, [], "allow"),
    (dict(SELF, parents=SELF["parents"] * 2, attrs={"n": 1, "m": None}), [], "allow"),
    (dict(SELF, attrs={"n": 2}), [], 'failed to build entities: duplicate entity entry `User::"a"`'),
    (dict(SELF, parents=[]), [], 'failed to build entities: duplicate entity entry `User::"a"`'),
    (SELF, [{"type": "User", "id": "a"}], 'failed to build entities: duplicate entity entry `User::"a"`'),
])
def test_principal_that_is_the_resource(lib, resource, entities, outcome):
    request = {"principal": SELF, "resource": resource, "entities": entities,
               "policies": [when('principal == resource && resource.n == 1 && resource in G::"g"', "self")]}
    if outcome == "allow":
        res = authorize(lib, request)
        assert (res["decision"], res["errors"]) == ("allow", []), res
    else:
        with pytest.raises(ValueError) as err:
            authorize(lib, request)
        assert str(err.value) == outcome


# ---------------------------------------------------------------- input errors

PARENT_MSG = "entity `parents` entry must have string `type` and `id`"
SUPPORT_MSG = "supporting `entities` entry must have string `type` and `id`"

# (request, the message's fixed prefix, whether the fixed text is the whole message)
INPUT_ERRORS = [
    ("", "invalid cedar_authorize input JSON: ", False),
    ("{", "invalid cedar_authorize input JSON: ", False),
    ("{} []", "invalid cedar_authorize input JSON: ", False),
    ("{'a': 1}", "invalid cedar_authorize input JSON: ", False),
    ("[" * 5000 + "]" * 5000, "invalid cedar_authorize input JSON: ", False),
    ({"policies": [{"id": "x", "cedar": "permit(principal, action, resource"}]}, "failed to parse policy 'x': ", False),
    ({"policies": [{"cedar": "permit(principal, action, resource) when { ?principal };"}]},
     "failed to parse policy 'policy': ", False),
    ({"policies": [{"id": "ok", "cedar": PERMIT_ALL}, {"id": "bad", "cedar": PERMIT_ALL + "permit("}]},
     "failed to parse policy 'bad': ", False),
    ({"policies": [{"cedar": PERMIT_ALL}, {"cedar": FORBID_ALL}]}, "failed to add policy 'policy': ", False),
    ({"policies": [{"id": "a", "cedar": PERMIT_ALL}, {"id": "a", "cedar": FORBID_ALL}]},
     "failed to add policy 'a': ", False),
    ({"policies": [{"id": "d#1", "cedar": PERMIT_ALL}, {"id": "d", "cedar": PERMIT_ALL * 2}]},
     "failed to add policy 'd#1': ", False),
    ({"principal": {"type": "User Name"}}, "invalid entity type 'User Name': ", False),
    ({"principal": {"type": ""}}, "invalid entity type '': ", False),
    ({"resource": {"type": "Ns::"}}, "invalid entity type 'Ns::': ", False),
    ({"resource": {"type": "if"}}, "invalid entity type 'if': ", False),
    ({"entities": [{"type": "1abc", "id": "x"}]}, "invalid entity type '1abc': ", False),
    ({"principal": {"parents": [{"type": "bad type", "id": "x"}]}}, "invalid entity type 'bad type': ", False),
    ({"principal": {"parents": [{"type": "G"}]}}, PARENT_MSG, True),
    ({"principal": {"parents": [{"id": "g"}]}}, PARENT_MSG, True),
    ({"resource": {"parents": ["G::\"g\""]}}, PARENT_MSG, True),
    ({"entities": [{"type": "E", "id": "e", "parents": [{"type": "G", "id": 1}]}]}, PARENT_MSG, True),
    ({"entities": [{"type": "User", "id": ""}]}, SUPPORT_MSG, True),
    ({"entities": [{"type": "User"}]}, SUPPORT_MSG, True),
    ({"entities": [{"id": "u"}]}, SUPPORT_MSG, True),
    ({"entities": [{"type": "User", "id": 3}]}, SUPPORT_MSG, True),
    ({"entities": [{"type": "A", "id": "a"}, "User::\"u\""]}, SUPPORT_MSG, True),
    ({"entities": [{"type": "Engine", "id": "engine"}]}, "failed to build entities: ", False),
    ({"resource": {"type": "R", "id": "r"}, "entities": [{"type": "R", "id": "r"}]}, "failed to build entities: ", False),
    ({"entities": [{"type": "A", "id": "a"}, {"type": "A", "id": "a"}]}, "failed to build entities: ", False),
    ({"principal": {"type": "U", "id": "a", "parents": [{"type": "U", "id": "b"}]},
      "entities": [{"type": "U", "id": "b", "parents": [{"type": "U", "id": "a"}]}]}, "failed to build entities: ", False),
    # Checks run in step order: the first failing step is reported.
    ({"policies": [{"id": "x", "cedar": "permit("}], "principal": {"type": "A B"}}, "failed to parse policy 'x': ", False),
    ({"principal": {"type": "A B", "parents": [{}]}}, "invalid entity type 'A B': ", False),
    ({"principal": {"parents": [{}]}, "resource": {"type": "R S"}}, PARENT_MSG, True),
    ({"resource": {"type": "R S"}, "entities": [{}]}, "invalid entity type 'R S': ", False),
    ({"entities": [{"type": "A", "id": "a"}, {"type": "A", "id": "a"}, {"id": "x"}]}, SUPPORT_MSG, True),
]


@pytest.mark.parametrize("request_, prefix, whole", INPUT_ERRORS)
def test_input_errors_raise_value_error(lib, request_, prefix, whole):
    text = request_ if isinstance(request_, str) else json.dumps(request_)
    with pytest.raises(ValueError) as err:
        lib.cedar_authorize(text)
    msg = str(err.value)
    if whole:
        assert msg == prefix
    else:
        assert msg.startswith(prefix) and len(msg) > len(prefix), msg


def test_parse_error_text_is_the_validators(lib):
    text = "permit(principal, action, resource) when { 1 < };"
    with pytest.raises(ValueError) as err:
        lib.cedar_authorize(json.dumps({"policies": [{"id": "p", "cedar": text}]}))
    assert str(err.value) == "failed to parse policy 'p': " + lib.cedar_validate(text)


@pytest.mark.parametrize("cond", [
    "(" * 20000 + "true" + ")" * 20000,
    " && ".join(["true"] * 50000),
    " + ".join(["1"] * 50000) + " > 0",
    "!" * 50000 + "true",
    "[" * 20000 + "]" * 20000 + " == []",
])
def test_deep_or_long_policies_fail_cleanly(lib, cond):
    text = "permit(principal, action, resource) when { %s };" % cond
    with pytest.raises(ValueError, match="^failed to parse policy 'p': "):
        lib.cedar_authorize(json.dumps({"policies": [{"id": "p", "cedar": text}]}))
    assert lib.cedar_validate(text) != ""


# ---------------------------------------------------------------- validation

SCHEMA = """
entity Group;
entity User in [Group] { level: Long, name: String };
entity Doc { owner: User };
action read, write appliesTo { principal: [User], resource: [Doc], context: { mfa: Bool } };
"""
READ = 'permit(principal, action == Action::"read", resource)'


@pytest.mark.parametrize("schema", [SCHEMA, ""])
@pytest.mark.parametrize("text", ["", "  \n", "// only a comment\n"])
def test_empty_policy_text_is_valid(lib, text, schema):
    assert lib.cedar_validate(text) == ""
    assert lib.cedar_validate_with_schema(text, schema) == ""


@pytest.mark.parametrize("text", [
    "permit(",
    "permit(principal, action, resource) when { principal. };",
    PERMIT_ALL + " forbid(principal, action resource);",
    "permit(principal, action, resource) when { 9223372036854775808 > 0 };",
    '@a("x") @a("y") ' + PERMIT_ALL,
])
@pytest.mark.parametrize("schema", [SCHEMA, "entity {", "garbage"])
def test_parse_error_text_is_the_same_in_both(lib, text, schema):
    err = lib.cedar_validate(text)
    assert err != ""
    assert lib.cedar_validate_with_schema(text, schema) == err


@pytest.mark.parametrize("text", ["", READ + ";"])
@pytest.mark.parametrize("schema", ["entity {", "garbage", "entity A in [B, ];", "action read appliesTo { x: [A] };",
                                    "type T = " + "{ a: " * 5000 + "Long" + "}" * 5000 + ";"])
def test_malformed_schema(lib, text, schema):
    out = lib.cedar_validate_with_schema(text, schema)
    assert out.startswith("invalid schema: ") and len(out) > len("invalid schema: "), out


@pytest.mark.parametrize("text", [
    READ + ' when { context.mfaa };',                           # context field not declared
    'permit(principal, action == Action::"delete", resource);',  # undeclared action
    READ + ' when { principal.lvl > 1 };',                       # attribute the type lacks
    READ + ' when { principal.level == "high" };',               # type mismatch
    READ + ' when { principal.name > 1 };',
    'permit(principal is Group, action == Action::"read", resource);',
])
def test_schema_catches_what_a_parse_cannot(lib, text):
    assert lib.cedar_validate(text) == ""
    out = lib.cedar_validate_with_schema(text, SCHEMA)
    assert out != "" and not out.startswith("invalid schema: ")


def test_errors_are_joined_in_order(lib):
    p1 = READ + " when { context.mfaa };"
    p2 = READ + " when { context.ipp };"
    one = lib.cedar_validate_with_schema(p1, SCHEMA)
    assert "; " not in one and "mfaa" in one
    both = lib.cedar_validate_with_schema(p1 + "\n" + p2, SCHEMA).split("; ")
    assert len(both) == 2
    assert both[0] == one and "ipp" in both[1]


@pytest.mark.parametrize("text", [
    READ + ";",
    READ + ' when { context.mfa && principal.level > 2 && resource.owner == principal };',
    READ + ' when { principal in Group::"admins" };',
    'permit(principal == ?principal, action == Action::"write", resource);',
    # Policies that validate with warnings only.
    READ + ' when { "ab\u202ec" like "a*" };',
    READ + ' when { principal.name == "\u0441ash" };',
    READ + ' when { false };',
    'forbid(principal, action == Action::"read", resource) unless { true };',
])
def test_valid_and_warning_only_policies(lib, text):
    assert lib.cedar_validate(text) == ""
    assert lib.cedar_validate_with_schema(text, SCHEMA) == ""


@pytest.mark.parametrize("annotations", [
    '@capability("files.read") @advice("Ask the owner first.") @id("R-1")',
    '@capability("") @advice("") @id("")',
    '@capability("not a capability; \\"quoted\\" \\u{1F600} \\n") @advice("; invalid schema: ")',
    "@capability @advice @anything_else",
    '@principal("x") @action("y") @if("z")',
])
def test_annotation_values_never_cause_an_error(lib, annotations):
    text = annotations + "\n" + READ + ";"
    assert lib.cedar_validate(text) == ""
    assert lib.cedar_validate_with_schema(text, SCHEMA) == ""


def test_unencodable_text_is_refused_not_mangled(lib):
    # A lone surrogate has no UTF-8 form: the call fails instead of checking other text.
    for call in (lambda: lib.cedar_validate("\ud800"), lambda: lib.cedar_validate_with_schema("", "\udfff"),
                 lambda: lib.cedar_authorize('{"context": {"a": "\ud800"}}')):
        with pytest.raises((TypeError, ValueError)):
            call()


def test_calls_from_many_threads_share_nothing(lib):
    def request(i):
        return json.dumps({"principal": {"type": "User", "id": "u%d" % i, "attrs": {"even": i % 2 == 0}},
                           "policies": [when('principal.even && principal == User::"u%d"' % i, "p%d" % i)]})

    expected = {i: lib.cedar_authorize(request(i)) for i in range(40)}
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for _ in range(5):
            got = dict(zip(range(40), pool.map(lambda i: lib.cedar_authorize(request(i)), range(40))))
            assert got == expected
    assert [json.loads(expected[i])["decision"] for i in (0, 1)] == ["allow", "deny"]
