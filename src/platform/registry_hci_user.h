// SPDX-License-Identifier: Apache-2.0
// The hci-user:<N> driver endpoint: the "KolvaBTHci" methods answered by the
// Linux kernel's HCI user channel on hciN.
//
// Selector 0 brings hciN down and binds the user channel, 1 releases it, 2
// sends each pipe-0 packet as one H4 packet, 3 blocks until the next HCI
// event and returns it as a pipe-5 packet (other packets are dropped).
#pragma once

#include <cstdint>
#include <string>

struct DriverConnection;

// Tests only: a connection over an already bound descriptor that plays the
// channel (a SOCK_SEQPACKET socketpair: one packet per read and write).
DriverConnection *hci_user_adopt(int fd, uint16_t index, const std::string &endpoint);

// Tests only: the sequence number the next delivered event gets (0 at start).
void hci_user_reset_sequence();
