# Stands in for a Pokémon Essentials game under mkxp-z: the classes and methods the randomizer
# hooks, and $RGSS_SCRIPTS in mkxp-z's layout. Usage: ruby essentials_harness.rb SCRIPT MODE OUT
# MODE "known" defines the known Essentials; "unknown" leaves pbGetSpeciesData out.
require "json"

script, mode, out = ARGV

module PBSpecies
  NAMES = [nil] + (1..40).map { |i| "Mon#{i}" }
  def self.maxValue; 40; end
  def self.getName(id); id == 13 ? "" : NAMES[id]; end
end
SpeciesBaseStats = 1
class PokeBattle_Pokemon
  attr_accessor :species, :level, :formSimple
  def initialize(species, level); @species = species; @level = level; end
  def resetMoves; end
  def calcStats; end
end
module Events
  @handlers = []
  def self.onTrainerPartyLoad; self; end
  def self.onTrainerPartyLoad=(value); end
  def self.+(handler); @handlers << handler; self; end
  def self.fire(trainer); @handlers.each { |h| h.call(nil, [trainer]) }; end
end
def getID(_mod, species); species.is_a?(Symbol) ? species.to_s.sub("MON", "").to_i : species; end
def pbGetSpeciesFromFSpecies(id); [id - 1000, 1]; end
if mode == "known"
  def pbGetSpeciesData(id, _form, _what); [id % 7, 10, 10]; end
end
def pbGenerateWildPokemon(species, level, isRoamer = false); PokeBattle_Pokemon.new(species, level); end
$given = []
def pbAddPokemon(pokemon, level = 5, see_form = true); $given << pokemon; end

$RGSS_SCRIPTS = [[1, "Settings", nil, "X = 1"], [2, "Main", nil, "$main_ran = true\n$main_line = __LINE__"]]
load script
main = $RGSS_SCRIPTS.last
eval(main[3], TOPLEVEL_BINDING, "Main")

result = {"main_ran" => $main_ran, "main_line" => $main_line, "scripts" => $RGSS_SCRIPTS.size}
if mode == "known"
  result["wild"] = (1..40).map { |s| pbGenerateWildPokemon(s, 5).species }
  result["form"] = pbGenerateWildPokemon(1003, 5).species
  party = [PokeBattle_Pokemon.new(1, 10), PokeBattle_Pokemon.new(2, 10)]
  Events.fire([nil, nil, party])
  result["party"] = party.map(&:species)
  made = PokeBattle_Pokemon.new(5, 5)
  pbAddPokemon(made)
  pbAddPokemon(5, 10)
  result["given"] = [$given[0].equal?(made), $given[1]]
  result["swap5"] = KivrelRandomizer.swap(5)
end
File.write(out, JSON.generate(result))
