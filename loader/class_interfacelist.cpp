/*
 * Builds capture interfaces and registers them in a list that owns them in the order they were
 * added, with a table indexed by interface ID for direct lookup.
 */
#include "loader/class_interfacelist.h"

#include "base/base_exceptions.h"

tCaptureInterface::tCaptureInterface(std::int32_t Index, std::uint32_t LinkType, tInterfaceOrigin Origin)
    : priv_Index(Index), priv_OriginalIndex(Index), priv_LinkType(LinkType), priv_origin(Origin),
      priv_PacketLinkID(tGUID::NewRandom()) {
  priv_MACAddress.initialize();
}

tCaptureInterface &tCaptureInterfaceList::Add(std::unique_ptr<tCaptureInterface> NewInterface) {
  SEG_ASSERT(NewInterface != nullptr, "");
  const std::int32_t id = NewInterface->InterfaceID();
  SEG_ASSERT(id >= 0 && id < kMaxInterfaces, "");
  tCaptureInterface &added = *NewInterface;
  priv_interfacelist.push_back(std::move(NewInterface));
  // A second interface with the same ID takes over the table slot; the earlier one stays owned by
  // the list.
  priv_quicklist[static_cast<std::size_t>(id)] = &added;
  return added;
}
