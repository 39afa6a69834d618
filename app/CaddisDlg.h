// SPDX-License-Identifier: MIT
// The main dialog: card panel (left) and PC port panel (right) on IDD_CADDIS_DIALOG.
// Each panel's members and handlers are implemented in its own folder:
// the card panel in card/, the PC port panel in serialport/, the shell here.
#pragma once

#include "NetLibrary.h"
#include "PortMessages.h"
#include "platform/Dialog.h"

#include <QIcon>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

class CSerialPort;
namespace plat {
class ReceiveLog;
}

// Window timers.
inline constexpr std::uintptr_t kPcDrainTimer = 1;  // every 150 ms while the PC port is open
inline constexpr std::uintptr_t kCardPollTimer = 2; // 5 ms after connect, then every 1 ms

inline constexpr int kPcRxRingSize = 4096;

// The byte totals are signed 32-bit counters that wrap rather than overflow.
inline std::int32_t AddToTotal(std::int32_t total, std::uint32_t amount) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(total) + amount);
}

// Deletes the engine where its type is complete (the PC port panel's sources).
struct SerialPortDeleter {
    void operator()(CSerialPort* port) const;
};

class CCaddisDlg : public plat::Dialog {
public:
    CCaddisDlg();
    ~CCaddisDlg() override;

    // ---- shell ---------------------------------------------------------
    void OnPaint();
    QIcon OnQueryDragIcon() const;
    void OnTimer(std::uintptr_t timerId);
    void OnCardHexSend();

    // ---- card panel (card/) ----------------------------------------------
    void FillAdapterList();
    void OnConnect();
    void ReadCardIdentity();
    void OnSetUart();
    void OnUartSelChange();
    void OnSetRs232();
    void OnSetRs485();
    void OnChangeCardId();
    void OnSendCardData();
    void PollCardReceive(); // kCardPollTimer
    void OnClearCardData();
    void OnCardHexShow();
    void SetLineMode(int mode); // IDC_SET_RS232 and IDC_SET_RS485: 0 RS-232, 1 RS-485

    // ---- PC port panel (serialport/) ---------------------------------------
    void FillPcPortList(); // at start and on IDC_PC_REFRESH
    void OnRefreshPcPorts();
    void OnOpenClosePcPort();
    void OnSendPcData();
    void OnPcPortSelChange();
    void OnClearPcData();
    void OnPcHexSend();
    void OnPcHexShow();
    plat::LRESULT OnPortByte(plat::WPARAM wParam, plat::LPARAM lParam);
    plat::LRESULT OnPortLineError(plat::WPARAM wParam, plat::LPARAM lParam);
    void DrainPcRing(); // kPcDrainTimer
    void CollectSentBytes();
    // Called from the constructor: sets up the PC panel's members (creates m_serialPort).
    void ConstructPcPanel();

protected:
    std::span<const plat::MessageMapEntry> MessageMap() const override;
    void DoDataExchange() override;
    bool OnInitDialog() override;

public:
    // Members in the order the dialog declares them; each panel may add its
    // own in its section below.

    // ---- card panel ------------------------------------------------------
    QorHandle m_cardHandle = nullptr; // 0 = not connected
    std::int32_t m_cardId = -1;       // set at each press of "连接"
    // Closes a connection still open when the dialog ends; declared after
    // m_cardHandle so that it runs while the handle is still there.
    struct CardCloser {
        QorHandle* handle;
        ~CardCloser();
    } m_cardCloser{&m_cardHandle};

    // ---- shell -----------------------------------------------------------
    QIcon m_hIcon;

    // ---- totals, shown in the labels of the same name ----------------------
    std::int32_t m_cardRxTotal = 0; // IDC_CARD_RX_TOTAL
    std::int32_t m_cardTxTotal = 0; // IDC_CARD_TX_TOTAL
    std::int32_t m_pcRxTotal = 0;   // IDC_PC_RX_TOTAL
    std::int32_t m_pcTxTotal = 0;   // IDC_PC_TX_TOTAL

    // ---- card panel ------------------------------------------------------
    std::uint16_t m_cardVersion = 0;
    std::uint16_t m_cardType = 0;
    std::uint32_t m_cardDate = 0;

    // ---- display flags -----------------------------------------------------
    int m_pcHexDisplay = 0;   // IDC_PC_HEX_SHOW
    int m_cardHexDisplay = 0; // IDC_CARD_HEX_SHOW

    // ---- card panel ------------------------------------------------------
    std::array<std::uint8_t, kQorRxBufferSize> m_cardRxBuffer{};
    std::array<std::int16_t, kQorUartCount> m_uartRxPending{};

    // ---- PC port panel -----------------------------------------------------
    std::array<std::uint8_t, kPcRxRingSize> m_pcRxRing{};
    std::array<std::uint8_t, kPcRxRingSize> m_pcRxLinear{};
    std::uint32_t m_pcRxWritten = 0;
    std::uint32_t m_pcRxRead = 0;
    std::unique_ptr<CSerialPort, SerialPortDeleter> m_serialPort;

    // ---- receive logs, bound in DoDataExchange (owned by the window) -------
    plat::ReceiveLog* m_cardRxEdit = nullptr; // IDC_CARD_RX_LOG
    plat::ReceiveLog* m_pcRxEdit = nullptr;   // IDC_PC_RX_LOG
};
