#!/usr/bin/env bash
# Checks that clang's thread-safety analysis is in force on the locks of
# base/mutex.h: a file that touches a guarded member without its lock must
# fail to compile, and the same file with the lock taken must compile.
# Usage: check_thread_safety.sh CLANG++ FLAG...
# (the flags that the build gives clang for the analysis). Run from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=$1
shift
src=tests/base/compile/unlocked_member.cpp
compile() { "$cxx" -std=c++20 -fsyntax-only -Werror "$@" -Isrc "$src" 2>&1; }

if ! out=$(compile "$@" -DQUILL_LOCKED); then
  printf '%s\n' "$out" >&2
  echo "check_thread_safety: $src does not compile with the lock taken" >&2
  exit 1
fi
if out=$(compile "$@"); then
  echo "check_thread_safety: $src compiles with a guarded member touched without its lock" >&2
  exit 1
fi
if ! grep -q "requires holding mutex 'mu_'" <<<"$out"; then
  printf '%s\n' "$out" >&2
  echo "check_thread_safety: $src failed to compile for another reason than the unlocked member" >&2
  exit 1
fi
echo "check_thread_safety: a guarded member touched without its lock fails the compilation"
