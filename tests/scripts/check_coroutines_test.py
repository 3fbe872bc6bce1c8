#!/usr/bin/python3
"""scripts/check-coroutines against a table of snippets: the g++ 12 coroutine traps it
must report (on the right line), and the look-alikes it must leave alone.

    check_coroutines_test.py [CHECKER]
"""
import os
import re
import subprocess
import sys
import tempfile

CHECKER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-coroutines")

# (name, body of a coroutine, [(line within the body, what the finding names)]).
# Line 1 is the body's first line.
FLAGGED = [
    ("init capture owning a string", 'co_await run([s = std::string("x")] { return s.size(); });',
     [(1, "lambda")]),
    ("copy-all capture", "co_await run([=]() { return n; });", [(1, "lambda")]),
    ("named copy capture, mutable", "co_await run([n](int) mutable { return n; });", [(1, "lambda")]),
    ("a copy among references", "auto k = co_await until_ready<std::size_t>([&, buf = std::move(b)](\n"
     "    const Waker& w) { return poll(buf, w); });", [(1, "lambda")]),
    ("copy of *this", "co_await run([*this] { go(); });", [(1, "lambda")]),
    ("aggregate owning a string", 'co_await send(Foo{std::string("x")});', [(1, "braced temporary Foo")]),
    ("braced vector", 'co_await send(std::vector<std::string>{"a", "b"});',
     [(1, "braced temporary std::vector<std::string>")]),
    ("nested template, >> closes it", "co_await send(ns::Box<std::vector<int>>{v});",
     [(1, "braced temporary ns::Box<std::vector<int>>")]),
    ("awaited directly", "auto r = co_await Task{s};", [(1, "braced temporary Task")]),
    ("on a continued line", "co_await relay(session, outbound,\n               SocketAddr{ip, port}, std::move(first));",
     [(2, "braced temporary SocketAddr")]),
    ("&& in a condition", "if (ok && co_await f()) {}", [(1, "&&")]),
    ("?: choosing what to await", "x = c ? co_await a() : b;", [(1, "?:")]),
    ("co_await on the left of ||", "x = co_await a() || done;", [(1, "||")]),
    ("an enclosing level, alternative token", "if (ready(co_await f()) and ok) {}", [(1, "&&")]),
    ("two awaits in one ?:", "co_return flag ? co_await a() : co_await b();", [(1, "?:")]),
    ("negated, in a loop", "while (!stop || co_await more()) {}", [(1, "||")]),
    ("the && on the line before", "const bool both = first &&\n                  co_await second();",
     [(2, "&&")]),
    ("for's condition", "for (int i = 0; i < n && co_await more(); ++i) {}", [(1, "&&")]),
    ("awaits chained with &&", "o.both = co_await echo(a) && co_await echo(b);", [(1, "&&")]),
    ("inside a braced result", "co_return Result{ok && co_await f()};", [(1, "&&")]),
    ("inside a lambda's body", "co_await spawn([&]() -> asio::awaitable<void> {\n"
     "  co_await g(Foo{s});\n"
     "});", [(2, "braced temporary Foo")]),
    ("after a comment and a raw string", '// co_await f(ok)\nauto t = R"(\n)";\n'
     "/* a\n b */ if (x || co_await y()) {}", [(5, "||")]),
]

NOT_FLAGGED = [
    ("&& in the if's condition, await in its body", "if (a && b) co_await x();"),
    ("&& inside the awaited call's argument", "co_await f(a && b);"),
    ("?: inside the awaited call's argument",
     "co_await clock.sleep_for(slow ? Ms(3'600'000) : script.delay);"),
    ("?: in a sibling argument", "co_await f(c ? 1 : 2, co_await g());"),
    ("forwarding reference", "auto&& v = co_await f();"),
    ("structured bindings by reference", "auto&& [a, b] = co_await f();"),
    ("range for over an awaited list", "for (auto&& item : co_await list()) {}"),
    ("typed rvalue reference", "std::string&& s = co_await f();"),
    ("forwarding reference, direct-initialised", "auto&& v(co_await f());"),
    ("by-reference lambda", "co_await until_ready<void>([&](const Waker& w) { return poll(w); });"),
    ("this and references", "co_await run([&x, this]() -> asio::awaitable<void> { co_return; });"),
    ("captureless lambda", "co_await run([] { return 1; });"),
    ("empty tag", "co_await ended.send(RunEnded{});"),
    ("named first", 'auto value = Foo{std::string("x")};\nco_await send(std::move(value));'),
    ("lambda named first", 'auto task = [s = std::string("x")] { return s; };\nco_await run(std::move(task));'),
    ("awaitable operators", "co_await (read_loop() && write_loop());"),
    ("literals and comments", '// co_await f(ok && co_await g())\nlog("co_await a && b ? c : d");\n'
     "auto r = R\"x(co_await x || Foo{y})x\";\nchar q = '?';\nco_await f(q);"),
    ("condition awaited, && in the block", "if (co_await ready()) {\n  x = a && b;\n}"),
    ("&& in the previous statement", "x = y > 0 && z;\nco_await f();"),
    ("&& in the next statement", "auto v = co_await f();\nco_return ok && v;"),
    ("declared by braces", "Foo foo{co_await f()};"),
    ("parenthesised temporary", "co_await f(std::vector<int>(n, 0));"),
    ("subscript in the operand", "co_await rt::select(rx.recv(), clock.sleep_until(points[p]));"),
    ("lambda body with a condition", "co_await spawn([&]() -> asio::awaitable<void> {\n"
     "  if (a && b) co_await x();\n"
     "  co_return;\n"
     "});"),
    ("&& in a later declarator", "bool done = co_await f(), other = a && b;"),
    ("a directive", "#define AWAIT_BOTH(a, b) (co_await a && co_await b)\nco_await f();"),
]


def wrap(body):
    """The body inside a coroutine, so that its first line is the file's line 2."""
    return "asio::awaitable<void> body() {\n" + body + "\n}\n"


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        names = {}
        for index, (name, body, *_) in enumerate(FLAGGED + [(n, b) for n, b in NOT_FLAGGED]):
            path = f"case{index}.cpp"
            names[path] = name
            with open(os.path.join(tmp, path), "w", encoding="utf-8") as f:
                f.write(wrap(body))
        run = subprocess.run([sys.executable, CHECKER, "--files", *sorted(names)], cwd=tmp,
                             capture_output=True, text=True, check=False)
        found = {}
        for line in run.stdout.splitlines():
            match = re.match(r"(case\d+\.cpp):(\d+): (.*) — (.*)$", line)
            if not match:
                failures.append(f"malformed line: {line!r}")
                continue
            found.setdefault(match.group(1), []).append((int(match.group(2)) - 1, match.group(3)))

        for index, (name, _, expected) in enumerate(FLAGGED):
            got = sorted(found.get(f"case{index}.cpp", []))
            if len(got) != len(expected) or any(
                    line != want_line or want not in what for (line, what), (want_line, want) in zip(got, expected)):
                failures.append(f"{name}: expected {expected}, got {got}")
        for index, (name, _) in enumerate(NOT_FLAGGED, len(FLAGGED)):
            got = found.get(f"case{index}.cpp")
            if got:
                failures.append(f"{name}: expected nothing, got {got}")
        if run.returncode != 1:
            failures.append(f"exit code {run.returncode} with findings, expected 1")

        clean = [path for path in sorted(names) if path not in found]
        quiet = subprocess.run([sys.executable, CHECKER, "--files", *clean], cwd=tmp, capture_output=True,
                               text=True, check=False)
        if quiet.returncode != 0 or quiet.stdout:
            failures.append(f"clean sources: exit {quiet.returncode}, output {quiet.stdout!r}")

    for failure in failures:
        print("FAIL:", failure)
    total = len(FLAGGED) + len(NOT_FLAGGED) + 1
    print(f"{max(0, total - len(failures))} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
