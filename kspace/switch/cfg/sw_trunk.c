/* Trunk groups: the software shadow and the chip's member, count,
 * non-member and designated-member tables. */
#include "sw_cfg.h"

#define TRUNK_MEMBERS_REG(id) (0x06000100u + ((u32)(id) - 1) * 16)
#define TRUNK_COUNT_REG 0x02040170 /* 4 bits per trunk at 4 * (id - 1) */
#define TRUNK_NON_MEMBER_REG(id) (0x01800280u + (u32)(id) * 0x1000)
#define TRUNK_DESIGNATED_REG(i) (0x01800288u + (u32)(i) * 0x1000)
#define TRUNK_DESIGNATED_COPY_REG(i) (0x01808288u + (u32)(i) * 0x1000)
#define TRUNK_NO_MEMBER 30
#define PC_TRUNK_ID 0 /* bits 0-4 of the port control register */

GT_TRUNK_GROUP_INFO trunkTable[SW_MAX_TRUNKS];
u8 gtMaxTrunksNumber;

static int trunk_id_of(GT_LPORT trunk, u8 *id)
{
    u32 v = (u32)trunk;

    if (!GT_LPORT_IS_TRUNK(trunk) || (v & 0x7fffffffu) < 1 || (v & 0x7fffffffu) > SW_MAX_TRUNKS)
        return SYSERR_EOBCSW_BAD_PARAM;
    *id = (u8)(v & 0xff);
    return 0;
}

static GT_TRUNK_GROUP_INFO *entry_of(u8 id)
{
    if (id < 1 || id > gtMaxTrunksNumber)
        return NULL;
    return &trunkTable[id - 1];
}

syserr_t gtTrunkDbInit(u8 n)
{
    u8 i;

    if (n > SW_MAX_TRUNKS)
        return SYSERR_EOBCSW_BAD_PARAM;
    gtMaxTrunksNumber = n;
    for (i = 1; i <= n; i++)
        gtTrunkDbDeleteEntry(i);
    return 0;
}

syserr_t gtTrunkLibInit(void)
{
    return gtTrunkDbInit(SW_MAX_TRUNKS);
}

syserr_t gtTrunkDbGetEntry(u8 id, GT_TRUNK_GROUP_INFO *out)
{
    GT_TRUNK_GROUP_INFO *t = entry_of(id);

    if (!t)
        return SYSERR_EOBCSW_BAD_PARAM;
    *out = *t;
    return 0;
}

syserr_t gtTrunkDbUpdateEntry(u8 id, const GT_TRUNK_GROUP_INFO *in)
{
    GT_TRUNK_GROUP_INFO *t = entry_of(id);

    if (!t)
        return SYSERR_EOBCSW_BAD_PARAM;
    *t = *in;
    return 0;
}

syserr_t gtTrunkDbDeleteEntry(u8 id)
{
    GT_TRUNK_GROUP_INFO *t = entry_of(id);

    if (!t)
        return SYSERR_EOBCSW_BAD_PARAM;
    memset(t, 0, sizeof(*t));
    t->flags = (u8)(id << 2);
    return 0;
}

syserr_t gtTrunkDbIsValid(u8 id, bool *valid)
{
    GT_TRUNK_GROUP_INFO *t = entry_of(id);

    if (!t)
        return SYSERR_EOBCSW_BAD_PARAM;
    *valid = TRUNK_IS_VALID(t);
    return 0;
}

syserr_t gtTrunkDbIsPrivate(u8 id, bool *priv)
{
    GT_TRUNK_GROUP_INFO *t = entry_of(id);

    if (!t)
        return SYSERR_EOBCSW_BAD_PARAM;
    if (!TRUNK_IS_VALID(t))
        return SYSERR_EOBCSW_NO_SUCH;
    *priv = TRUNK_IS_PRIVATE(t);
    return 0;
}

syserr_t gtTrunkDbIsEmpty(u8 id, bool *empty)
{
    GT_TRUNK_GROUP_INFO *t = entry_of(id);

    if (!t)
        return SYSERR_EOBCSW_BAD_PARAM;
    if (!TRUNK_IS_VALID(t))
        return SYSERR_EOBCSW_NO_SUCH;
    *empty = t->membersCounter == 0;
    return 0;
}

syserr_t gtTrunkDbGetNewTrunk(u8 *id)
{
    u8 i;

    for (i = 1; i <= gtMaxTrunksNumber; i++)
        if (!TRUNK_IS_VALID(&trunkTable[i - 1])) {
            *id = i;
            return 0;
        }
    return SYSERR_EOBCSW_NO_RESOURCE;
}

syserr_t gtTrunkDbFindTrunkMember(GT_LPORT port, u8 *trunkId, u8 *memberIndex)
{
    u8 first = *trunkId ? *trunkId : 1, last = *trunkId ? *trunkId : gtMaxTrunksNumber, id, i;

    for (id = first; id <= last; id++) {
        GT_TRUNK_GROUP_INFO *t = entry_of(id);

        if (!t || !TRUNK_IS_VALID(t))
            continue;
        for (i = 0; i < t->membersCounter; i++)
            if (t->portsList[i] == port) {
                *trunkId = id;
                *memberIndex = i;
                return 0;
            }
    }
    return SYSERR_EOBCSW_NOT_FOUND;
}

/* The chip's tables for the member list `list` (n members) after adding
 * (add) or removing `port`. An empty list designates no member. */
static syserr_t trunk_hw_tables(u8 id, const GT_LPORT *list, u8 n, GT_LPORT port, int add)
{
    u32 words[4] = {0, 0, 0, 0}, v, cur = 0, i;
    u8 p = GT_LPORT_PORT(port);

    for (i = 0; i < n; i++)
        cur |= 1u << GT_LPORT_PORT(list[i]);
    if (add) {
        if (hwPpSetRegField(0, sw_port_ctrl_addr(p), PC_TRUNK_ID, 5, id))
            return SYSERR_EOBCSW_HW_ERROR;
    } else {
        for (i = 0; i < 8; i++) {
            if (hwPpReadRegister(0, TRUNK_DESIGNATED_REG(i), &v))
                return SYSERR_EOBCSW_HW_ERROR;
            v &= ~cur;
            v |= 1u << p;
            if (n)
                v |= 1u << GT_LPORT_PORT(list[i % n]);
            if (hwPpWriteRegister(0, TRUNK_DESIGNATED_REG(i), v) || hwPpWriteRegister(0, TRUNK_DESIGNATED_COPY_REG(i), v))
                return SYSERR_EOBCSW_HW_ERROR;
        }
        if (hwPpReadRegister(0, TRUNK_NON_MEMBER_REG(id), &v))
            return SYSERR_EOBCSW_HW_ERROR;
        v = (v & ~cur) | (1u << p);
        if (hwPpWriteRegister(0, TRUNK_NON_MEMBER_REG(id), v))
            return SYSERR_EOBCSW_HW_ERROR;
    }
    /* member table: two per word, member 2k in bits 10-19 */
    for (i = 0; i < n; i++) {
        u32 m = (GT_LPORT_PORT(list[i]) & 0x1f) | (u32)(GT_LPORT_DEV(list[i]) & 0x1f) << 5;

        if (i % 2 == 0)
            words[i / 2] = (i + 1 < n) ? m << 10 : m;
        else
            words[i / 2] |= m;
    }
    if (!n)
        words[0] = TRUNK_NO_MEMBER;
    for (i = 0; i < 4; i++)
        if (hwPpWriteRegister(0, TRUNK_MEMBERS_REG(id) + 4 * i, words[i]))
            return SYSERR_EOBCSW_HW_ERROR;
    if (hwPpSetRegField(0, TRUNK_COUNT_REG, (u8)(4 * (id - 1)), 4, n ? n : 1))
        return SYSERR_EOBCSW_HW_ERROR;
    if (add) {
        if (hwPpReadRegister(0, TRUNK_NON_MEMBER_REG(id), &v))
            return SYSERR_EOBCSW_HW_ERROR;
        v &= ~cur;
        v &= ~(1u << p);
        if (hwPpWriteRegister(0, TRUNK_NON_MEMBER_REG(id), v))
            return SYSERR_EOBCSW_HW_ERROR;
        for (i = 0; i < 8; i++) {
            if (hwPpReadRegister(0, TRUNK_DESIGNATED_REG(i), &v))
                return SYSERR_EOBCSW_HW_ERROR;
            v &= ~cur;
            v &= ~(1u << p);
            v |= 1u << GT_LPORT_PORT(list[i % n]);
            if (hwPpWriteRegister(0, TRUNK_DESIGNATED_REG(i), v) || hwPpWriteRegister(0, TRUNK_DESIGNATED_COPY_REG(i), v))
                return SYSERR_EOBCSW_HW_ERROR;
        }
    } else if (hwPpSetRegField(0, sw_port_ctrl_addr(p), PC_TRUNK_ID, 5, 0)) {
        return SYSERR_EOBCSW_HW_ERROR;
    }
    return 0;
}

/* Hardware member list of a trunk: its enabled members. */
static syserr_t hw_add(u8 id, GT_TRUNK_GROUP_INFO *t, GT_LPORT port)
{
    GT_LPORT list[SW_TRUNK_MEMBERS + 1];
    u8 n = t->enabledMembersCounter, i;

    for (i = 0; i < n; i++)
        list[i] = t->portsList[i];
    list[n++] = port;
    return trunk_hw_tables(id, list, n, port, 1);
}

/* The chip's list loses the port to its last member, which takes its place. */
static syserr_t hw_remove(u8 id, GT_TRUNK_GROUP_INFO *t, GT_LPORT port)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = t->enabledMembersCounter, i;

    for (i = 0; i < n; i++)
        list[i] = t->portsList[i];
    for (i = 0; i < n; i++)
        if (list[i] == port) {
            list[i] = list[--n];
            break;
        }
    return trunk_hw_tables(id, list, n, port, 0);
}

static syserr_t lookup(GT_LPORT trunk, u8 *id, GT_TRUNK_GROUP_INFO **t)
{
    syserr_t rc = trunk_id_of(trunk, id);

    if (rc)
        return rc;
    *t = entry_of(*id);
    if (!*t)
        return SYSERR_EOBCSW_BAD_PARAM;
    if (!TRUNK_IS_VALID(*t))
        return SYSERR_EOBCSW_NO_SUCH;
    return 0;
}

static int in_any_trunk(GT_LPORT port)
{
    u8 id = 0, idx;

    return gtTrunkDbFindTrunkMember(port, &id, &idx) == 0;
}

/* A member is a port of device 0: one of the chip's ports or the CPU's.
 * Its number becomes a bit of the port tables and a port register. */
static int member_port(GT_LPORT port)
{
    u8 p = GT_LPORT_PORT(port);

    return port >= 0 && !GT_LPORT_IS_TRUNK(port) && GT_LPORT_DEV(port) == 0 &&
           (p < PSSG_PP_Info[0].numOfPorts || p == GT_CPU_PORT);
}

syserr_t gtTrunkCreateGroup(GT_LPORT *ports, u8 count, GT_LPORT *trunk)
{
    GT_TRUNK_GROUP_INFO *t;
    u8 id, i;
    syserr_t rc;

    if (count == 0 || count > SW_TRUNK_MEMBERS)
        return SYSERR_EOBCSW_BAD_PARAM;
    for (i = 0; i < count; i++) {
        u8 j;

        if (!member_port(ports[i]))
            return SYSERR_EOBCSW_BAD_PARAM;
        if (in_any_trunk(ports[i]))
            return SYSERR_EOBCSW_ALREADY_EXIST;
        /* a port named twice is in the trunk by its second turn */
        for (j = 0; j < i; j++)
            if (ports[j] == ports[i])
                return SYSERR_EOBCSW_ALREADY_EXIST;
    }
    rc = gtTrunkDbGetNewTrunk(&id);
    if (rc)
        return rc;
    t = &trunkTable[id - 1];
    t->flags = (u8)(id << 2) | 2;
    t->membersCounter = t->enabledMembersCounter = 0;
    *trunk = GT_TRUNK_LPORT(id);
    for (i = 0; i < count; i++) {
        rc = hw_add(id, t, ports[i]);
        if (rc)
            return rc;
        t->portsList[t->membersCounter++] = ports[i];
        t->enabledMembersCounter++;
    }
    return 0;
}

syserr_t gtTrunkAddPort2Group(GT_LPORT trunk, GT_LPORT port)
{
    GT_TRUNK_GROUP_INFO *t;
    u8 id;
    syserr_t rc = lookup(trunk, &id, &t);

    if (rc)
        return rc;
    if (!member_port(port))
        return SYSERR_EOBCSW_BAD_PARAM;
    if (t->membersCounter >= SW_TRUNK_MEMBERS)
        return SYSERR_EOBCSW_FULL;
    if (in_any_trunk(port))
        return SYSERR_EOBCSW_ALREADY_EXIST;
    rc = hw_add(id, t, port);
    if (rc)
        return rc;
    /* the first disabled member moves to the end */
    if (t->membersCounter > t->enabledMembersCounter)
        t->portsList[t->membersCounter] = t->portsList[t->enabledMembersCounter];
    t->portsList[t->enabledMembersCounter] = port;
    t->membersCounter++;
    t->enabledMembersCounter++;
    return 0;
}

static int member_index(GT_TRUNK_GROUP_INFO *t, GT_LPORT port)
{
    int i;

    for (i = 0; i < t->membersCounter; i++)
        if (t->portsList[i] == port)
            return i;
    return -1;
}

static void list_remove(GT_TRUNK_GROUP_INFO *t, int at)
{
    int i;

    for (i = at; i + 1 < t->membersCounter; i++)
        t->portsList[i] = t->portsList[i + 1];
    t->membersCounter--;
    t->portsList[t->membersCounter] = 0;
}

syserr_t gtTrunkDeletePortFromGroup(GT_LPORT trunk, GT_LPORT port)
{
    GT_TRUNK_GROUP_INFO *t;
    u8 id;
    int at;
    syserr_t rc = lookup(trunk, &id, &t);

    if (rc)
        return rc;
    if (port < 0)
        return SYSERR_EOBCSW_BAD_PARAM;
    at = member_index(t, port);
    if (at < 0)
        return SYSERR_EOBCSW_NOT_FOUND;
    rc = hw_remove(id, t, port);
    if (rc)
        return rc;
    if (at < t->enabledMembersCounter)
        t->enabledMembersCounter--;
    list_remove(t, at);
    return 0;
}

syserr_t gtTrunkDisablePort(GT_LPORT trunk, GT_LPORT port)
{
    GT_TRUNK_GROUP_INFO *t;
    u8 id;
    int at;
    syserr_t rc = lookup(trunk, &id, &t);

    if (rc)
        return rc;
    if (port < 0)
        return SYSERR_EOBCSW_BAD_PARAM;
    at = member_index(t, port);
    if (at < 0)
        return SYSERR_EOBCSW_NOT_FOUND;
    if (at >= t->enabledMembersCounter)
        return 0;
    rc = hw_remove(id, t, port);
    if (rc)
        return rc;
    list_remove(t, at);
    t->portsList[t->membersCounter++] = port;
    t->enabledMembersCounter--;
    return 0;
}

syserr_t gtTrunkEnablePort(GT_LPORT trunk, GT_LPORT port)
{
    GT_TRUNK_GROUP_INFO *t;
    u8 id;
    int at, i;
    syserr_t rc = lookup(trunk, &id, &t);

    if (rc)
        return rc;
    if (port < 0)
        return SYSERR_EOBCSW_BAD_PARAM;
    at = member_index(t, port);
    if (at < 0)
        return SYSERR_EOBCSW_NOT_FOUND;
    if (at < t->enabledMembersCounter)
        return 0;
    rc = hw_add(id, t, port);
    if (rc)
        return rc;
    for (i = at; i > t->enabledMembersCounter; i--)
        t->portsList[i] = t->portsList[i - 1];
    t->portsList[t->enabledMembersCounter++] = port;
    return 0;
}

syserr_t gtTrunkGroupDelete(GT_LPORT trunk)
{
    GT_TRUNK_GROUP_INFO *t;
    u8 id;
    syserr_t rc = lookup(trunk, &id, &t);

    if (rc)
        return rc;
    while (t->enabledMembersCounter) {
        rc = hw_remove(id, t, t->portsList[0]);
        if (rc)
            return rc;
        t->enabledMembersCounter--;
        list_remove(t, 0);
    }
    return gtTrunkDbDeleteEntry(id);
}

syserr_t gtTrunkIsValid(GT_LPORT trunk, bool *valid)
{
    GT_TRUNK_GROUP_INFO *t;
    u8 id;
    syserr_t rc = lookup(trunk, &id, &t);

    if (rc == SYSERR_EOBCSW_NO_SUCH) {
        *valid = false;
        return 0;
    }
    if (rc)
        return rc;
    *valid = true;
    return 0;
}

syserr_t gtTrunkGetGroupMembers(GT_LPORT trunk, GT_LPORT *list, u8 *len, GT_LPORT *mcPort)
{
    GT_TRUNK_GROUP_INFO *t;
    u8 id, i;
    syserr_t rc = lookup(trunk, &id, &t);

    if (rc)
        return rc;
    if (*len < t->membersCounter)
        return SYSERR_EOBCSW_FAILURE;
    for (i = 0; i < t->membersCounter; i++)
        list[i] = t->portsList[i];
    *len = t->membersCounter;
    if (mcPort)
        *mcPort = 30;
    return 0;
}
