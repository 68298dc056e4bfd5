# Suites that take seconds each (a window, a program, an X server, a server or a network
# namespace of their own), measured in a full sanitized run: each keeps processes of its own.
# Every suite not named here counts as short and shares a process with its neighbours
# (cmake/SuiteTests.cmake); a new suite that starts programs or windows belongs here.
set(app_tests_slow_suites
  AccountRuntime Body ClipHistory ClipboardPause ComputerCard ComputerMenu ComputersBehindRouters
  ComputersThroughARelay CrashProcess Diagnostics Driven EditorCard ExtendProcess
  FrameAsks FrameBadInput FrameClose FrameDrawing FrameDrops FrameHooks FrameInAWindow
  FrameList FrameLivePointer FrameLook FrameNotes FrameNotices FrameReport
  FrameTrayOnBus GlWindowUnderXvfb Header HistoryPage HistoryProcess HotkeySubmenus KeychainThatKeepsNothing
  KeychainOnADesktop LayoutEditor Link LinkTestPanel MapFlows MapPage MirrorProcess Notes Notices Pickers
  ReportForm ReportProcess SeparateWatchWindow SeparateWindowsUnderXvfb SettingsPage
  SettingsWindowUnderXvfb SetupCards SetupPage StartupProcess
  TransfersTest TwoComputers TwoComputersInMemory UnderXvfb UpdaterTest Views WatchCards
  WatchChoices WatchPage WatchTitleBar WatchToolbar WatchWindow Widgets WindowDecoder
)
set(core_tests_slow_suites
  CheckInStore HistoryFile HttpClient JsonMemory Leaving LogFile ProxyTest Renewal ReportUpload
  SealedStore SigningIn Store UpdateDownload UpdateInstall UpdateManifest WakeInNamespace
)
set(net_tests_slow_suites
  EndpointInNamespaces EndpointTask PointerOrder SessionOverQuic TunnelRelay
)
set(platform_tests_slow_suites
  BluezNearbyTest BluezTwoCores Codec Desktop Notifications Overlay OverlayDeathTest
  PowerOnBuses PrivateClipboard Reveal Tray UsbQuic X11Desktop X11Displays X11Input X11Overlay
  X11PasteboardTest X11ScreenCapture
)
set(relay_tests_slow_suites
  HolePunch HomeRelayTest NatNamespaces OverHttpAndHttps/RelayServerTest PunchNamespaces
  RelayedConnect
)
set(transport_tests_slow_suites
  Both/CancelTest Both/EndpointTest Both/ShutdownTest QuicDatagramThreads QuicEndpoint QuicFlood
)
