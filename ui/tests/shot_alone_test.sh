#!/bin/bash
# kuvo-ui-shot copied alone into an empty folder (no source tree, no QML on disk)
# renders the gallery, and two runs give the same PNG and the same item tree.
#   shot_alone_test.sh PATH-TO-kuvo-ui-shot
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$1" "$work/kuvo-ui-shot"
cd "$work"
for run in 1 2; do
  env -i PATH=/usr/bin:/bin HOME="$work" ./kuvo-ui-shot --gallery --steps 100 --png "gallery-$run.png" \
    --tree "tree-$run.json"
done
[ -s gallery-1.png ] || { echo "no PNG written"; exit 1; }
grep -q '"objectName": "gallery_label"' tree-1.json || { echo "the tree lacks the gallery"; exit 1; }
cmp gallery-1.png gallery-2.png
cmp tree-1.json tree-2.json
echo "1 passed, 0 failed"
