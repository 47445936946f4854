#!/usr/bin/env python3
"""scripts/demo-leftovers against a demo made up here, in network and mount
namespaces of this test's own: the host's links, tables and mounts are never
touched. What was there before the baseline must be neither listed nor
removed; each kind the demo made must be listed, then removed."""
import os
import subprocess
import sys
import tempfile

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo-leftovers")
SKIP = 77


def sh(*argv):
    subprocess.run(argv, check=True, capture_output=True)


def tool(mode, demo, env):
    r = subprocess.run([sys.executable, TOOL, mode, demo], capture_output=True, text=True, env=env)
    return r.returncode, r.stdout


def exists_link(name):
    return subprocess.run(["ip", "link", "show", name], capture_output=True).returncode == 0


def main():
    if os.geteuid() != 0:
        print("skip: needs root for namespaces, links and firewall tables")
        return SKIP
    if os.environ.get("QV_LEFTOVERS_PRIVATE") != "1":
        env = dict(os.environ, QV_LEFTOVERS_PRIVATE="1")
        r = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private",
                            sys.executable, os.path.abspath(__file__)], env=env)
        return r.returncode

    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="qv-demo-leftovers-") as tmp:
        demo = os.path.join(tmp, "demo")
        cg = os.path.join(tmp, "cgroup")
        env = dict(os.environ, QV_DEMO_CGROUPS=cg)
        os.makedirs(os.path.join(cg, "pids", "quorvane", "quorvane-app-keep-1"))

        # The host's own, from before the demo.
        sh("ip", "link", "add", "quorvane-a250", "type", "bridge")
        sh("nft", "add", "table", "inet", "quorvane-front")
        sh("iptables", "-w", "-t", "nat", "-N", "CNI-KEEP")
        rc, _ = tool("baseline", demo, env)
        expect(rc == 0, "baseline exits 0")

        # What the demo made.
        sh("ip", "link", "add", "quorvane-a001", "type", "bridge")
        sh("ip", "link", "add", "vethqvdemo0", "type", "veth", "peer", "name", "vethqvdemo1")
        sh("ip", "link", "set", "vethqvdemo0", "master", "quorvane-a001")
        sh("nft", "add", "table", "inet", "quorvane")
        masq = "CNI-0123456789abcdef01234567"
        sh("iptables", "-w", "-t", "nat", "-N", masq)
        sh("iptables", "-w", "-t", "nat", "-A", "POSTROUTING", "-s", "10.92.1.2/32", "-m", "comment",
           "--comment", 'name: "quorvane-app-x" id: "quorvane-app-x-1"', "-j", masq)
        for chain in ("CNI-FORWARD", "CNI-ADMIN"):
            sh("iptables", "-w", "-t", "filter", "-N", chain)
        sh("iptables", "-w", "-t", "filter", "-A", "FORWARD", "-j", "CNI-FORWARD")
        sh("iptables", "-w", "-t", "filter", "-A", "CNI-FORWARD", "-j", "CNI-ADMIN")
        rootfs = os.path.join(demo, "root", "run", "quorvane", "containerd", "app", "rootfs")
        os.makedirs(rootfs)
        sh("mount", "-t", "tmpfs", "none", rootfs)
        netns_dir = os.path.join(demo, "root", "run", "quorvane", "netns")
        os.makedirs(netns_dir)
        netns = os.path.join(netns_dir, "cni-test")
        open(netns, "w").close()
        # The plugins' own empty folder beside the namespace files is none.
        os.makedirs(os.path.join(netns_dir, "build"))
        sh("unshare", "--net=" + netns, "true")
        os.makedirs(os.path.join(cg, "pids", "quorvane", "quorvane-app-made-1"))
        sleeper = [sys.executable, "-c", "import time; time.sleep(600)"]
        shim = subprocess.Popen(sleeper + ["-address", os.path.join(demo, "root", "containerd.sock")])
        registry = subprocess.Popen(sleeper + ["docker-registry", "serve"])
        with open(os.path.join(demo, "registry.pid"), "w") as f:
            f.write(str(registry.pid))

        rc, out = tool("list", demo, env)
        expect(rc == 1, f"list exits 1 while things are left, got {rc}")
        for line in (
            f"left: process {shim.pid} ",
            f"left: process {registry.pid} ",
            f"left: mount {rootfs}\n",
            f"left: mount {netns}\n",
            f"left: network namespace {netns}\n",
            "left: link bridge quorvane-a001\n",
            "left: link veth vethqvdemo0\n",
            "left: nft table inet quorvane\n",
            f"left: iptables chain nat {masq}\n",
            f"left: cgroup {cg}/pids/quorvane/quorvane-app-made-1\n",
        ):
            expect(line in out, f"list shows {line.strip()!r}")
        for kept in ("quorvane-a250", "quorvane-front", "CNI-KEEP", "quorvane-app-keep-1"):
            expect(kept not in out, f"list leaves out the host's own {kept}")
        # Made while the demo ran, but shared with every other user of the
        # network plugins on the host; a folder is no namespace.
        for shared in ("CNI-FORWARD", "CNI-ADMIN", os.path.join(netns_dir, "build")):
            expect(shared not in out, f"list leaves out {shared}")

        rc, out = tool("remove", demo, env)
        expect(rc == 0, f"remove ends clean, got {rc}: {out}")
        expect(shim.wait(timeout=15) is not None and registry.wait(timeout=15) is not None, "processes end")
        expect(not os.path.ismount(rootfs) and not os.path.exists(netns), "mounts and namespace files go")
        expect(not exists_link("quorvane-a001") and not exists_link("vethqvdemo0"), "the demo's links go")
        expect(exists_link("quorvane-a250"), "the host's bridge stays")
        tables = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True).stdout
        expect("inet quorvane\n" not in tables and "inet quorvane-front" in tables, "only the demo's table goes")
        nat = subprocess.run(["iptables", "-w", "-t", "nat", "-S"], capture_output=True, text=True).stdout
        filt = subprocess.run(["iptables", "-w", "-t", "filter", "-S"], capture_output=True, text=True).stdout
        expect(masq not in nat and "CNI-KEEP" in nat, "only the demo's nat chain and its jump go")
        expect("-N CNI-FORWARD" in filt and "-N CNI-ADMIN" in filt and "-A FORWARD -j CNI-FORWARD" in filt,
               "the plugins' shared filter chains and their jump stay")
        expect(not os.path.exists(os.path.join(cg, "pids", "quorvane", "quorvane-app-made-1"))
               and os.path.exists(os.path.join(cg, "pids", "quorvane", "quorvane-app-keep-1")),
               "only the demo's cgroup goes")

    for f in failures:
        print("FAIL:", f)
    print(f"demo-leftovers: {'ok' if not failures else str(len(failures)) + ' failed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
