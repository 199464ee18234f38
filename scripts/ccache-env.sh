# Sourced by the build scripts from the top of the checkout: one compiler cache for every build
# tree on this machine.
# ccache keys on paths relative to the checkout, so another clone of the same sources (CI's)
# reuses the cache.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export CCACHE_BASEDIR=$PWD
export CCACHE_NOHASHDIR=1
# JUCE stamps its core module with the time of compiling it (__TIME__), which would make every
# build of that module a miss.
export CCACHE_SLOPPINESS=time_macros
