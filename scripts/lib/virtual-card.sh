# SPDX-License-Identifier: MIT
# A virtual card on a private link, for the scripts that need one (as root):
# two network namespaces joined by a veth pair, cardsim on one end, the
# program under test in the other namespace, where it sees only that card.
# The one copy of these commands: the Python scripts and tests run them
# through virtual_card.py beside this file. Sourced, not run:
#
#   virtual_card_link HOSTNS HOSTIF SIMNS SIMIF
#       makes both namespaces and the veth pair between them, both ends up
#   virtual_card_names HOSTNS HOSTIF SIMNS SIMIF
#       names a link made elsewhere for the calls below, as a shell started
#       for one of them does
#   virtual_card_unlink
#       deletes both namespaces (and the pair with them); safe to call again
#       and before virtual_card_link ran, as a cleanup trap does
#   virtual_card_start CARDSIM READYFILE [CARDSIM OPTIONS...]
#       starts CARDSIM on SIMIF inside SIMNS in the background; its pid is
#       left in virtual_card_pid. Redirections on the call reach cardsim.
#   virtual_card_exec CARDSIM READYFILE [CARDSIM OPTIONS...]
#       the same in place of this shell, whose pid becomes cardsim's
#   virtual_card_wait FILE [SECONDS]
#       waits until FILE exists (default 5 s); fails if it never does

virtual_card_host_ns=
virtual_card_sim_ns=
virtual_card_sim_if=
virtual_card_pid=

virtual_card_names() {
    virtual_card_host_ns=$1
    virtual_card_sim_ns=$3
    virtual_card_sim_if=$4
}

virtual_card_link() {
    virtual_card_names "$@"
    ip netns add "$1"
    ip netns add "$3"
    ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"
    ip -n "$1" link set "$2" up
    ip -n "$3" link set "$4" up
}

virtual_card_unlink() {
    local ns
    for ns in "$virtual_card_host_ns" "$virtual_card_sim_ns"; do
        [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
    done
    return 0
}

virtual_card_exec() {
    local cardsim=$1 ready=$2
    shift 2
    mkdir -p "$(dirname "$ready")"
    rm -f "$ready"
    exec ip netns exec "$virtual_card_sim_ns" "$cardsim" -i "$virtual_card_sim_if" \
        --ready-file "$ready" "$@"
}

virtual_card_start() {
    # An old ready file is gone before this returns, so a wait that follows
    # cannot take it for cardsim's.
    rm -f "$2"
    virtual_card_exec "$@" &
    virtual_card_pid=$!
}

virtual_card_wait() {
    local file=$1 tenths=$((${2:-5} * 10))
    while [ ! -e "$file" ] && [ "$tenths" -gt 0 ]; do
        sleep 0.1
        tenths=$((tenths - 1))
    done
    [ -e "$file" ]
}
