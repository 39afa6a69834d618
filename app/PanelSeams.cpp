// Temporary definitions of the panels' members so that caddis links before
// the card panel (card/) and the PC port panel (serialport/) land. Each panel
// deletes its part of this file as its own definitions arrive.
#include "CaddisDlg.h"

// ---- PC port panel -----------------------------------------------------------
void SerialPortDeleter::operator()(CSerialPort*) const {}
void CCaddisDlg::ConstructPcPanel() {}
void CCaddisDlg::FillPcPortList() {}
void CCaddisDlg::OnRefreshPcPorts() {}
void CCaddisDlg::OnOpenClosePcPort() {}
void CCaddisDlg::OnSendPcData() {}
void CCaddisDlg::OnPcPortSelChange() {}
void CCaddisDlg::OnClearPcData() {}
void CCaddisDlg::OnPcHexSend() {}
void CCaddisDlg::OnPcHexShow() {}
plat::LRESULT CCaddisDlg::OnPortByte(plat::WPARAM, plat::LPARAM) {
    return 0;
}
plat::LRESULT CCaddisDlg::OnPortLineError(plat::WPARAM, plat::LPARAM) {
    return 0;
}
void CCaddisDlg::DrainPcRing() {}
