#!/usr/bin/env python3
"""Fails when the project's libraries link each other in a cycle.

Reads the dependency graph that `cmake --graphviz=FILE` writes and prints every group of targets
that reach each other through their link dependencies. Outside libraries (the graph's "septagon"
nodes) cannot close a cycle of ours and are left out.
    scripts/check-lib-cycles.py BUILD_DIR/deps.dot
"""
import re
import sys

NODE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]*)"\s*,\s*shape\s*=\s*(\w+)')
EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')


def read_graph(path):
    names, edges = {}, {}
    with open(path, encoding="utf-8") as dot:
        for line in dot:
            m = NODE.match(line)
            if m:
                if m.group(3) != "septagon":
                    names[m.group(1)] = m.group(2)
                continue
            m = EDGE.match(line)
            if m:
                edges.setdefault(m.group(1), set()).add(m.group(2))
    graph = {n: sorted(t for t in edges.get(n, ()) if t in names) for n in names}
    return names, graph


def cycles(graph):
    """Strongly connected components with more than one node, or a node that links itself
    (Tarjan's algorithm, iterative so that a deep graph cannot exhaust Python's stack)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(graph[root]))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(graph[child])))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1 or node in graph[node]:
                    found.append(group)
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    names, graph = read_graph(sys.argv[1])
    if not names:
        print(f"no targets read from {sys.argv[1]}", file=sys.stderr)
        return 2
    found = cycles(graph)
    for group in found:
        print("libraries in a link cycle: " + ", ".join(sorted(names[n] for n in group)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
