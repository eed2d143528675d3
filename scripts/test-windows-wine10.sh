#!/usr/bin/env bash
# The Windows suites under Debian 13's Wine 10 alone: the Debian 13 stage's
# windows step (scripts/debian13/steps/80-windows.sh).
exec "$(dirname "$0")/test-debian13.sh" windows
