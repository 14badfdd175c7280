# Run by cmake --install and by CPack, after the prefix is known: the udev
# rules and the open-on-connect unit. KAVRO_PACKAGING is this folder,
# KAVRO_STAGING a folder of the build tree for the unit written here.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(udev_rules "/usr/lib/udev/rules.d")
else()
  # udev reads no rules.d below other prefixes.
  set(udev_rules "/etc/udev/rules.d")
endif()
file(INSTALL DESTINATION "${udev_rules}" TYPE FILE FILES
  "${KAVRO_PACKAGING}/udev/70-kavro-mtp.rules"
  "${KAVRO_PACKAGING}/udev/71-kavro-launch-helper.rules")

# The unit as the app writes it into the user's unit folder when
# "Open When a Device Is Connected" is turned on, for the helper installed
# here. It stays outside systemd's unit folders: there it would start the
# helper for every user, also those who never turned the feature on.
set(helper "${CMAKE_INSTALL_PREFIX}/bin/kavro-launch-helper")
# One word of an ExecStart line, as the app writes it.
string(REPLACE "\\" "\\\\" word "${helper}")
string(REPLACE "\"" "\\\"" word "${word}")
string(REPLACE "%" "%%" word "${word}")
string(REPLACE "$" "$$" word "${word}")
file(READ "${KAVRO_PACKAGING}/systemd/kavro-launch-helper@.service" unit)
string(REPLACE "\"/usr/local/bin/kavro-launch-helper\"" "\"${word}\"" configured "${unit}")
if(configured STREQUAL unit AND NOT helper STREQUAL "/usr/local/bin/kavro-launch-helper")
  message(FATAL_ERROR "packaging/systemd/kavro-launch-helper@.service names no helper in /usr/local/bin")
endif()
file(WRITE "${KAVRO_STAGING}/unit/kavro-launch-helper@.service" "${configured}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/kavro" TYPE FILE FILES
  "${KAVRO_STAGING}/unit/kavro-launch-helper@.service")
