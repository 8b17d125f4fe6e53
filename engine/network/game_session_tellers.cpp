// Who may tell this peer what about an object, and why. Every object message a member reads is
// judged by one of the rules below; a message no rule allows is a fault of its sender, which the
// receive functions mark broken. What this peer sends each member, and when, is its PeerOutbox's
// (peer_outbox.h, with the states of a member's record of an object).
//
// Earlier and later below are of migration counters, compared over their 16-bit wrap
// (migration_after in game_session.h): a counter is later than another when it is fewer than half
// the range, 32,767 handovers, ahead of it. 0 is an object that never migrated, earlier than every
// migration, and no migration takes it, so an object handed over forever keeps changing hands.
// The two counters compared are always one object's: the one held here, or at which it ended here,
// and the one a message states. They are apart by the handovers of the object made while that
// message was on its way: it comes over a link that a minute's silence gives up (the Connection's
// pong timeout), or is told again after a takeover within told_again_window (60 s). So they stay
// within half the range unless an object changes hands more than 500 times a second for a
// minute, far beyond a script that hands an object over on a player's act; an end kept after its
// object is gone meets only late news of that object, which comes as fast.
//
// A new object (an id this peer holds nothing of) — may_announce:
// - its creator, naming itself the owner, for an id of its own slot: a member numbers its own
//   objects only;
// - its owner, for an object that has migrated (counter not 0): it keeps its creator's slot, and
//   its current owner is the one that tells a later member of it;
// - where the host relays, the host, which passes every member's objects on.
// - A migrated object, or a full migration, at or before the counter at which the id's object
//   ended here is late news of that end, and is not taken up (ended_here). Where the host relays,
//   every object message comes in order over one link, so nothing later can say it lives.
//   Without relaying the host and a new owner speak over separate links (a new owner's word of a
//   handover the host took back and ended comes after the end): a new object of the id starts at
//   counter 0 and reaches a member by its creation first, but for a handover of it read before its
//   creation, after its creator used every other id of its slot.
//
// A creation of an object held already — creation_of_held:
// - from its owner, or where the host relays the host, stating the type, owner and counter held:
//   the object announced again (after a host takeover each member announces what it owns, and the
//   new host what it holds; without relaying, a new host's lists may drop a member and admit it
//   again, and every owner sends it its objects again);
// - from the owner it names, or where the host relays the host, stating a later counter: the
//   migration that this peer missed (without relaying a new owner sends a member it learns of late
//   its creation; where the host relays, a lost host may have passed a migration on to some
//   members only). On a host, which made every migration but a lost host's, only from a member
//   that tells again (below);
// - of an object that has migrated since: a late creation, read past;
// - anything else claims or overwrites an object its sender has no right to.
//
// The end of a held object — may_end:
// - its owner; where the host relays, the host;
// - a counter earlier than the one held: older than a migration, the object lives on (read past);
// - a counter later than the one held: the object migrated to the sender since, unheard here, and
//   the sender ends it as its later owner (without relaying, where a migration travels apart from
//   the end; where the host relays, from a member that tells again (below), where the lost host
//   handed it on, or ended it, before this peer heard);
// - where the host relays, from a member that tells again, any other end is read past as older
//   than what is held (a member tells the end of what it announced again, which may have moved
//   on since).
// - Where the host relays, a member's end read past as older is sent the object again, unless a
//   creation or full migration stating a later counter is on its way to it
//   (PeerObjectState::brought_counter): it ended what it held before it read that one.
//
// The end of an id not held — may_end_unheld:
// - one this peer held and dropped: told again after a takeover, or destroyed by a previous owner
//   that had yet to read the handover;
// - without relaying, from the host: it took an object this peer has yet to hear of from its
//   creator and ended it before the full migration owed to this peer went (a migration of an
//   object gone goes no more, its end does);
// - where the host relays, an end told again after a takeover (told_ends_): from the host on a
//   member (the new host tells every member what it, or the lost host, ended, and a member may
//   have joined unheard by the lost host), and from a member that tells again (below; it may have
//   joined through the lost host and held what this peer never did).
//
// A migration — may_migrate: where the host relays, the host; without relaying, the host (to this
// peer, or anything on the host itself) and an owner handing on its own object.
// - Where the host relays, a full migration from a member that tells again (below;
//   told_migration): the member read a migration from the lost host that this peer may never
//   have read. A member tells the new host every migration it holds as it reads the new host's
//   list, and again whenever the new host states an earlier counter. Later than what is held, it
//   is taken as this peer's own migration and passed on (the new owner gets it whole), to the
//   sender too, unless it is the new owner: a list that leaves the new owner out, read after it
//   told, makes it drop the object, and this peer's creation may bring it back as before; to a
//   peer that is gone, the object ended with that peer's objects, and its end is passed on; of
//   what ended here since, the sender is told the end; anything else is read past.
// - Where the host relays, a migration from the host at an earlier counter than held is read past
//   (after a takeover the new host may be behind: the member tells it what it holds).
//
// Field values — may_write: the owner; where the host relays, the host, which passes the owner's
// writes on. Anything else is read past.
//
// What is told again after a takeover, and how long it is heard. The lost host may have told some
// members only of a migration or an end, and every member tells the new host what it holds and
// what it read (game_session.h). The tolerances above for it are a host's that took over (or hosts
// under a new id), and only for the members marked tells_again (SessionPeer): those that were
// members then, and those it admits while the takeover settles (one may have joined through the
// lost host, unheard here). They hold until told_again_window (60 s, the Connection's pong timeout)
// after the takeover: a member tells again as it reads the new host's list and the creations and
// migrations that follow it, so a member whose told-again messages take longer has lost its link.
// Once settled (settle_takeover), the host judges every member as a host that never changed, and
// keeps and tells no ends for members it admits:
// - an end stating a later counter than held from another than the owner (end_by_later_owner);
// - an end at or after the held counter from another than the owner, read past (end_older);
// - an end of an id not held, passed on to the members (told_again_after_takeover), once per id
//   and counter;
// - a full migration from a member (told_migration);
// - a creation of a held object from its owner stating a later counter (held_later_owner): on a
//   host, only a member that tells again can have read a migration the host never made.
// What the host ends by another member's word, or by its owner's end of what it held before the
// message that brings it the object again (not of an id of the owner's slot, which it may have
// used again since), is also sent to the owner (end_object): every member ends holding the same,
// the owner included.
//
// What a member tells its host of its own accord, where the host relays (the first also without
// relaying):
// - an object it gains by a full migration goes to the host whole in its next update: the host's
//   copy may hold the previous owner's writes read after a hand-back (GameObject::taken_unheard:
//   where the host relays, an owner handed back what the host took keeps its own writes; without
//   relaying it takes the hand-back's values, which the others read in its own full migration);
// - after a takeover, the ends it keeps (told_ends_), and the end of an object it announced again
//   that ends here by the new host's word (the new host may have ended it before it read the
//   announcement, and holds it again from it);
// - after a takeover, the end it read from a host of an object the new host states at a later
//   migration (tell_host_of_end: the new host took it unheard of its end, and this peer read past
//   the creation that brought it back as late news): the host reads it as older than what it
//   holds and sends this peer the object again. Stated at an earlier migration, by a creation or
//   handover read past as late news, the new host holds it from before the lost host took it or
//   ended it: the host reads the end as stating a later counter and ends the object, its owner
//   told. At the end's counter the new host's own handover cannot be told from the lost host's,
//   and nothing is told.
#include "network/game_session.h"

namespace korvalin {

bool GameSession::may_announce(PeerId sender, u32 id, PeerId owner, u16 counter) const {
    i32 from = member_index(sender);
    if (from < 0)
        return false;
    bool own_object =
        owner == sender && (object_id_slot(id) == members_[u32(from)].slot || counter != 0);
    return own_object || (!mode0() && sender == host_);
}

bool GameSession::ended_here(u32 id, u16 counter) const {
    const u16* dropped = dropped_counters_.get(id);
    return dropped && !migration_after(counter, *dropped);
}

HeldCreation GameSession::creation_of_held(PeerId sender, const GameObject& held, u32 type,
                                           PeerId owner, u16 counter) const {
    bool teller = sender == owner || (!mode0() && sender == host_);
    if (!teller || type != held.type)
        return held.migration_counter != 0 ? held_late_creation : held_fault;
    if (owner == held.owner && counter == held.migration_counter)
        return held_announced_again;
    // A host made every migration of the session but those a lost host made.
    if (migration_after(counter, held.migration_counter) && owner != own_)
        return !is_host() || tells_again(sender) ? held_later_owner : held_fault;
    return held.migration_counter != 0 ? held_late_creation : held_fault;
}

HeldEnd GameSession::may_end(PeerId sender, const GameObject& held, u16 counter) const {
    if (migration_after(held.migration_counter, counter))
        return end_older;
    if (sender == held.owner || (!mode0() && sender == host_))
        return end_by_owner;
    bool told_again = !mode0() && is_host() && tells_again(sender);
    if (migration_after(counter, held.migration_counter) && (mode0() || told_again))
        return end_by_later_owner;
    // A member's end of what it announced again: the object may have moved on since.
    return told_again ? end_older : end_fault;
}

bool GameSession::may_end_unheld(PeerId sender, u32 id) const {
    return unheld_types_.get(id) || told_again_after_takeover(sender) ||
           (mode0() && sender == host_);
}

bool GameSession::told_again_after_takeover(PeerId sender) const {
    if (mode0())
        return false;
    if (!is_host())
        return sender == host_;
    return tells_again(sender);
}

bool GameSession::tells_again(const SessionPeer& member) const {
    return member.tells_again != tells_nothing_again && settling();
}

bool GameSession::tells_again(PeerId sender) const {
    i32 from = member_index(sender);
    return from >= 0 && sender != own_ && tells_again(members_[u32(from)]);
}

void GameSession::open_told_again_window() {
    told_again_until_ = clock_.now + told_again_window;
    for (SessionPeer& member : members_)
        member.tells_again = member.id == own_ ? tells_nothing_again : member_at_takeover;
}

void GameSession::settle_takeover() {
    if (told_again_until_ == 0 || clock_.now < told_again_until_)
        return;
    told_again_until_ = 0;
    for (SessionPeer& member : members_)
        member.tells_again = tells_nothing_again;
    // A host that never changed keeps no ends to tell: nobody it admits from now on can hold what
    // the lost host ended. A member keeps its own, for a later takeover.
    if (is_host()) {
        told_ends_.clear();
        for (Queue<ToldOrder>& queue : told_end_queues_)
            queue.clear();
    }
}

bool GameSession::may_migrate(PeerId sender, PeerId owner) const {
    if (!mode0())
        return sender == host_;
    return (sender == host_ && (owner == own_ || is_host())) || (sender == owner && sender != own_);
}

bool GameSession::told_migration(PeerId sender) const {
    return !mode0() && is_host() && tells_again(sender);
}

bool GameSession::may_write(PeerId sender, const GameObject& held) const {
    return sender == held.owner || (!mode0() && sender == host_);
}

bool GameSession::forget_oldest_end(u32 kind) {
    Queue<ToldOrder>& queue = told_end_queues_[kind];
    while (!queue.empty()) {
        ToldOrder oldest = queue.pop_front();
        const ToldEnd* kept = told_ends_.get(oldest.id);
        // Entries replaced or dropped since are passed over.
        if (kept && kept->order == oldest.order) {
            told_ends_.erase(oldest.id);
            ++drops_.told_ends_forgotten;
            return true;
        }
    }
    return false;
}

void GameSession::remember_end(u32 id, u16 counter, bool own) {
    // The oldest end read from a host goes first: it reached this peer at least, where the lost
    // host may have passed one of this peer's own on to nobody.
    if (!told_ends_.get(id) && told_ends_.size() >= max_told_ends && !forget_oldest_end(0))
        forget_oldest_end(1);
    Queue<ToldOrder>& queue = told_end_queues_[own ? 1 : 0];
    // The passed-over entries are let go of once they are most of the queue.
    if (queue.size() >= 2 * max_told_ends) {
        u32 left = queue.size();
        for (; left > 0; --left) {
            ToldOrder entry = queue.pop_front();
            const ToldEnd* kept = told_ends_.get(entry.id);
            if (kept && kept->order == entry.order)
                queue.push_back(entry);
        }
    }
    ++told_end_order_;
    if (told_ends_.set(id, {told_end_order_, counter, u8(own)}))
        queue.push_back({id, told_end_order_});
}

void GameSession::tell_ends_again(SessionPeer& member, bool all, u32 except_slot) {
    for (auto& entry : told_ends_) {
        if ((all || entry.value.own) && object_id_slot(entry.key) != except_slot)
            member.outbox->send_object(
                {entry.key, no_game_object, own_, 0, entry.value.counter, owed_destruction, 0});
    }
}

} // namespace korvalin
