// "randomizer.rb": the preload script that swaps the species of a Pokémon Essentials game, written
// behind a header that carries one run's settings.
#include <fmt/format.h>

#include "emu_core/utf8.hpp"
#include "randomizer/randomizer.hpp"

namespace kivrel::randomizer {

namespace {

// At load the script prepends START to the last script titled "Main", or else to the last script,
// so HOOKS is evaluated at top level as Main begins and any error is swallowed. When known? finds
// the species tables and methods, wild generation always goes through swap. Trainer parties go
// through change when TRAINERS is set, and gift, egg and trade calls go through gift when GIFTS is
// set; otherwise only a note is logged. swap maps form ids above the species count to their base
// species. change keeps the level and recomputes moves and stats, and gift passes ready-made
// PokeBattle_Pokemon objects through unchanged.
constexpr std::string_view SCRIPT = R"RUBY(# Corvane Emulator's randomizer for Pokémon Essentials games. Loaded by the player before the
# game's own scripts; it hooks the game as its "Main" script begins, so nothing in the game's
# files changes. The header above holds this run's seed and switches.
module KivrelRandomizer
  # How many species, neighbours by strength, are shuffled among themselves.
  TIER = 16

  HOOKS = <<~'HOOKS'
    begin
      if KivrelRandomizer.known?
        KivrelRandomizer.write_log
        class Object
          alias_method :kivrel_randomizer_generate_wild, :pbGenerateWildPokemon
          def pbGenerateWildPokemon(species, level, isRoamer = false)
            kivrel_randomizer_generate_wild(KivrelRandomizer.swap(species), level, isRoamer)
          end
          private :pbGenerateWildPokemon
        end
        if KivrelRandomizer::TRAINERS && defined?(Events) && Events.respond_to?(:onTrainerPartyLoad)
          Events.onTrainerPartyLoad += proc { |_sender, e|
            trainer = e[0]
            party = trainer.is_a?(Array) ? trainer[2] : nil
            party.each { |pokemon| KivrelRandomizer.change(pokemon) if pokemon } if party.is_a?(Array)
          }
        end
        if KivrelRandomizer::GIFTS
          [:pbAddPokemon, :pbAddPokemonSilent, :pbAddToParty, :pbAddToPartySilent,
           :pbAddForeignPokemon, :pbGenerateEgg].each do |name|
            next unless Object.method_defined?(name) || Object.private_method_defined?(name)
            Object.class_eval <<~DEF
              alias_method :kivrel_randomizer_#{name}, :#{name}
              def #{name}(pokemon, *rest, &block)
                kivrel_randomizer_#{name}(KivrelRandomizer.gift(pokemon), *rest, &block)
              end
            DEF
          end
          if Object.method_defined?(:pbStartTrade) || Object.private_method_defined?(:pbStartTrade)
            class Object
              alias_method :kivrel_randomizer_start_trade, :pbStartTrade
              def pbStartTrade(index, pokemon, *rest, &block)
                kivrel_randomizer_start_trade(index, KivrelRandomizer.gift(pokemon), *rest, &block)
              end
            end
          end
        end
      elsif KivrelRandomizer::LOG
        begin
          File.write(KivrelRandomizer::LOG, "Corvane Emulator randomizer\n" \
            "This game's scripts are not ones the randomizer knows, so nothing was changed.\n")
        rescue Exception
        end
      end
    rescue Exception => e
      if KivrelRandomizer::LOG
        begin
          File.write(KivrelRandomizer::LOG, "Corvane Emulator randomizer\n" \
            "The randomizer stopped, so the game may be unchanged: #{e.class}: #{e.message}\n" \
            "#{(e.backtrace || [])[0, 6].join("\n")}\n")
        rescue Exception
        end
      end
    end
  HOOKS

  START = "begin; eval(KivrelRandomizer::HOOKS, TOPLEVEL_BINDING, 'Corvane Randomizer'); rescue Exception; end; "

  module_function

  def known?
    defined?(PBSpecies) && defined?(SpeciesBaseStats) &&
      (Object.method_defined?(:pbGetSpeciesData) || Object.private_method_defined?(:pbGetSpeciesData)) &&
      (Object.method_defined?(:pbGenerateWildPokemon) || Object.private_method_defined?(:pbGenerateWildPokemon)) ?
      true : false
  end

  def species_name(id)
    name = PBSpecies.getName(id)
    name.is_a?(String) && !name.empty? ? name : nil
  rescue StandardError
    nil
  end

  def all_species
    (1..PBSpecies.maxValue).select { |id| species_name(id) }
  end

  def strength(id)
    stats = pbGetSpeciesData(id, 0, SpeciesBaseStats)
    stats.is_a?(Array) ? stats.sum { |s| s.to_i } : 0
  rescue StandardError
    0
  end

  def swaps
    @swaps ||= begin
      random = Random.new(SEED)
      table = {}
      all_species.sort_by { |id| [strength(id), id] }.each_slice(TIER) do |group|
        group.zip(group.shuffle(random: random)).each { |from, to| table[from] = to }
      end
      table
    end
  end

  def swap(species)
    id = begin
      getID(PBSpecies, species)
    rescue StandardError
      species
    end
    return species unless id.is_a?(Integer) && id > 0
    id = pbGetSpeciesFromFSpecies(id)[0] if id > PBSpecies.maxValue
    swaps[id] || id
  end

  def change(pokemon)
    target = swap(pokemon.species)
    return if target == pokemon.species
    level = pokemon.level
    pokemon.species = target
    pokemon.formSimple = 0 if pokemon.respond_to?(:formSimple=)
    pokemon.level = level
    pokemon.resetMoves
    pokemon.calcStats
  end

  def gift(pokemon)
    defined?(PokeBattle_Pokemon) && pokemon.is_a?(PokeBattle_Pokemon) ? pokemon : swap(pokemon)
  end

  def write_log
    return unless LOG
    lines = ["Corvane Emulator randomizer", "Seed: #{SEED}", "Wild Pokémon: yes",
             "Trainers: #{TRAINERS ? 'yes' : 'no'}", "Gifts and trades: #{GIFTS ? 'yes' : 'no'}", "",
             "Each species became:"]
    swaps.keys.sort.each { |id| lines << "#{species_name(id)} -> #{species_name(swaps[id])}" }
    File.write(LOG, lines.map { |l| "#{l}\n" }.join)
  rescue StandardError
    nil
  end
end

if $RGSS_SCRIPTS.is_a?(Array) && !$RGSS_SCRIPTS.empty?
  main = $RGSS_SCRIPTS.reverse.find { |s| s[1].to_s.strip == "Main" } || $RGSS_SCRIPTS.last
  main[3] = KivrelRandomizer::START + main[3].to_s
end
)RUBY";

}  // namespace

std::string_view stored_script() { return SCRIPT; }

// Converts the text to UTF-8 lossily first, then doubles backslashes and escapes single quotes,
// the only two escapes a single-quoted Ruby literal reads. A path C:\a'b becomes C:\\a\'b, which
// Ruby reads back as C:\a'b.
std::string ruby_quoted(std::string_view text) {
    std::string out;
    for (char c : emu_core::utf8::lossy(text)) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else out += c;
    }
    return out;
}

// The header module is opened first, so SEED, TRAINERS, GIFTS and LOG exist when the stored script
// reopens KivrelRandomizer. The seed feeds Random.new(SEED) in swaps. Every named species is
// sorted by base stat total, then by id, cut into groups of 16 and shuffled within its group, so
// one seed always gives the same table. With 40 species the groups hold 16, 16 and 8, and each
// group swaps only among itself.
std::string script(uint32_t seed, bool classic, const fs::path& log) {
    // Classic sets both TRAINERS and GIFTS to true; wild sets both to false, so only wild
    // encounters change.
    const char* on = classic ? "true" : "false";
    // LOG holds the quoted log path, so a quote or backslash in that path cannot end the literal
    // early.
    return fmt::format(
        "module KivrelRandomizer\n  SEED = {}\n  TRAINERS = {}\n  GIFTS = {}\n  LOG = '{}'\nend\n\n{}", seed, on, on,
        ruby_quoted(log.string()), SCRIPT);
}

}  // namespace kivrel::randomizer
