#!/bin/sh
# The media server library exports the facade and GetScanEvent, and nothing of its inner working.
# Only symbols whose own name is inner count: a sanitizer build also exports instantiations of
# standard templates over inner types (std::operator== on an inner iterator), which are not ours.
set -e
nm -DC --defined-only "$1" > "$2"
grep -q 'Brannock::getInstance()' "$2"
grep -q '^[0-9a-f]* T GetScanEvent' "$2"
! grep -q '^[0-9a-f]* [A-Za-z] \(brannock::\|DMSObserver\|[^ (]*::clone()\)' "$2"
